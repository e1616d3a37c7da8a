"""The scripts in examples/ run, and the exact mean they plot is the process's mean."""

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kestrune

pytest.importorskip("matplotlib")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def run_example(script, *arguments, cwd):
    environment = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run(
        [sys.executable, str(EXAMPLES / script), *map(str, arguments)],
        cwd=cwd, env=environment, capture_output=True, text=True, check=True, timeout=120,
    ).stdout


@pytest.fixture(scope="module")
def growth():
    found = importlib.util.spec_from_file_location("growth", EXAMPLES / "growth.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_growth_writes_a_png_for_print(tmp_path):
    from PIL import Image

    output = tmp_path / "figure.png"
    stdout = run_example("growth.py", output, "--shapes", 1, 3, "--n-samples", 40,
                         "--T", 1.5, "--tau", 0.1, "--n-threads", 2, cwd=tmp_path)
    assert f"wrote {output}" in stdout
    with Image.open(output) as image:
        assert image.format == "PNG"
        dpi = min(image.info["dpi"])
        width, height = image.size
    # At least 150 dots per inch, and at least 3 inches across for each shape's column.
    assert dpi >= 150 and width >= 2 * 3 * dpi and height < width


def test_growth_default_output_name(tmp_path):
    run_example("growth.py", "--shapes", 2, "--n-samples", 5, "--T", 0.5, cwd=tmp_path)
    assert (tmp_path / "growth.png").is_file()


def test_exact_mean_of_a_single_stage_is_exponential(growth):
    times = np.linspace(0.0, 4.0, 9)
    expected = 3 * np.exp(times / 1.5)
    np.testing.assert_allclose(growth.exact_mean(times, 1, 1.5, 3), expected, rtol=1e-12)


def stage_generator(shape, cct):
    """Every stage is left at rate shape / cct, into the next; the last feeds stage 0 twice."""
    rate = shape / cct
    generator = -rate * np.eye(shape)
    generator[np.arange(1, shape), np.arange(shape - 1)] += rate
    generator[0, shape - 1] += 2.0 * rate
    return generator


@pytest.mark.parametrize(("shape", "cct"), [(1, 1.0), (2, 1.3), (5, 0.7), (16, 2.0)])
def test_exact_mean_approaches_its_exponential(growth, shape, cct):
    # The growth rate is the generator's eigenvalue of largest real part, as LAPACK finds
    # it, and the exact mean comes as close to C n0 e^(r t) as doubles tell by 40 cycles.
    eigenvalues = np.linalg.eigvals(stage_generator(shape, cct))
    rate = growth.growth_rate(shape, cct)
    np.testing.assert_allclose(rate, eigenvalues.real.max(), rtol=1e-12)
    assert eigenvalues[np.argmax(eigenvalues.real)].imag == 0

    late = np.array([30.0, 40.0]) * cct
    np.testing.assert_allclose(growth.exact_mean(late, shape, cct, 3),
                               growth.asymptote(late, shape, cct, 3), rtol=1e-9)


@pytest.mark.parametrize("shape", [2, 5])
def test_exact_mean_matches_the_sample_mean(growth, shape):
    # The per-step Poisson jumps reproduce the continuous-time mean at every step, so the
    # sample mean may differ from it by sampling error alone: 5 standard errors.
    totals = kestrune.sample(cct=1.3, shape=shape, n0=4, T=3, tau=0.25, seed=11,
                             n_samples=4000, n_threads=4)
    times = 0.25 * np.arange(totals.shape[1])
    exact = growth.exact_mean(times, shape, 1.3, 4)
    standard_error = totals.std(axis=0, ddof=1) / np.sqrt(len(totals))
    assert np.all(np.abs(totals.mean(axis=0) - exact) <= 5 * standard_error + 1e-9)


def test_batch_vs_individual_prints_every_mode(tmp_path):
    stdout = run_example("batch_vs_individual.py", "--n0", 300, "--shape", 3, "--T", 0.5,
                         "--n-samples", 3, "--n-threads", 2, "--percentiles", 0.9, 0.99,
                         cwd=tmp_path)
    modes = [line[:16].strip() for line in stdout.splitlines()[2:]]
    assert modes == ["per-individual", "batch 0.9", "batch 0.99"]


def test_start_and_step_writes_its_figure(tmp_path):
    output = tmp_path / "figure.png"
    stdout = run_example("start_and_step.py", output, "--n-samples", 200, "--n-threads", 2,
                         cwd=tmp_path)
    assert f"wrote {output}" in stdout and output.stat().st_size > 10_000
