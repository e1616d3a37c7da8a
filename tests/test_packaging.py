"""The type stub agrees with the module, and the wheel installs and runs on its own."""

import ast
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile
from pathlib import Path

import numpy as np
import pytest

import kestrune

ROOT = Path(__file__).resolve().parent.parent
ARGUMENTS = ["cct", "shape", "n0", "T", "tau", "rel_tau", "seed", "n_samples", "n_threads",
             "batch", "percentile"]

# The CPython versions kestrune is built and tested for, as the tools list them.
SUPPORTED = re.search(r'^SUPPORTED_PYTHONS="(.*)"$', (ROOT / "tools" / "setup.sh").read_text(),
                      re.MULTILINE).group(1).split()
THIS_PYTHON = "%d.%d" % sys.version_info[:2]
# The version, written in pyproject.toml alone.
VERSION = re.search(r'^version = "(.*)"$', (ROOT / "pyproject.toml").read_text(),
                    re.MULTILINE).group(1)

pytest.importorskip("mypy")


def installed_stub():
    # Installed as the folder kestrune/ beside the extension, which is what type checkers
    # read; the extension itself is what `import kestrune` loads.
    assert Path(kestrune.__file__).suffix == ".so"
    return Path(kestrune.__file__).parent / "kestrune" / "__init__.pyi"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


def test_stub_signature_is_the_runtime_signature():
    # stubtest cannot read a compiled function's parameters, but the binding library
    # writes them into the docstring: compare them with the stub's, text for text.
    tree = ast.parse(installed_stub().read_text())
    (function,) = [node for node in tree.body
                   if isinstance(node, ast.FunctionDef) and node.name == "sample"]
    parameters = function.args.args
    defaults = function.args.defaults
    assert len(defaults) == len(parameters) and not function.args.kwonlyargs
    stub_parameters = ", ".join(
        f"{p.arg}: {ast.unparse(p.annotation)} = {ast.unparse(d)}"
        for p, d in zip(parameters, defaults)
    )
    runtime_signature = kestrune.sample.__doc__.splitlines()[0]
    assert runtime_signature == f"sample({stub_parameters}) -> numpy.ndarray"
    assert ast.unparse(function.returns) == "numpy.typing.NDArray[numpy.int64]"

    documentation = ast.get_docstring(function)
    undocumented = [name for name in ARGUMENTS if f"\n    {name}: " not in documentation]
    assert [p.arg for p in parameters] == ARGUMENTS and undocumented == []


@pytest.mark.parametrize("name", ["simulate", "_simulate_rows", "moments"])
def test_stub_of_a_function_with_its_own_signature_line_matches_it(name):
    # These functions write their signature line in the form inspect reads.
    import inspect
    tree = ast.parse(installed_stub().read_text())
    (function,) = [node for node in tree.body
                   if isinstance(node, ast.FunctionDef) and node.name == name]
    arguments = function.args
    stub = [(p.arg, "positional") for p in arguments.args] + \
           [(p.arg, "keyword") for p in arguments.kwonlyargs]
    stub_defaults = {p.arg: ast.literal_eval(d) for p, d in zip(arguments.kwonlyargs, arguments.kw_defaults)
                     if d is not None}
    runtime = inspect.signature(getattr(kestrune, name)).parameters.values()
    assert stub == [(p.name, "keyword" if p.kind is p.KEYWORD_ONLY else "positional") for p in runtime]
    assert stub_defaults == {p.name: p.default for p in runtime if p.default is not p.empty}


def test_stubtest_accepts_the_stub():
    result = run(sys.executable, "-m", "mypy.stubtest", "kestrune", cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_and_companion_type_check():
    pytest.importorskip("matplotlib")
    pytest.importorskip("dask")
    # The files and the strict settings come from pyproject.toml.
    result = run(sys.executable, "-m", "mypy", "--no-incremental", cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


def test_supported_pythons_are_declared():
    classifiers = re.findall(r'"Programming Language :: Python :: (3\.\d+)"',
                             (ROOT / "pyproject.toml").read_text())
    assert classifiers == SUPPORTED and THIS_PYTHON in SUPPORTED


@pytest.mark.skipif(shutil.which("nm") is None, reason="reads the dynamic symbol table with nm")
@pytest.mark.parametrize("module", ["kestrune", "_kestrune_testing"])
def test_an_extension_exports_its_entry_point_alone(module):
    # Any other symbol the loader could bind to another library's copy of it, or bind that
    # library to ours: the model's internals and the C++ library's templates stay inside.
    path = pytest.importorskip(module).__file__
    listed = run("nm", "-D", "--defined-only", path)
    assert listed.returncode == 0, listed.stderr
    assert [line.split()[-1] for line in listed.stdout.splitlines()] == [f"PyInit_{module}"]


@pytest.fixture(scope="module")
def interpreters():
    """The supported CPython interpreters on this machine, by version, as tools/pythons finds them."""
    listed = run("bash", str(ROOT / "tools" / "pythons"))
    assert listed.returncode == 0, listed.stderr
    return dict(line.split(" ", 1) for line in listed.stdout.splitlines())


LOAD_ELSEWHERE = textwrap.dedent("""\
    import json, sys
    sys.path.insert(0, sys.argv[1])
    try:
        import kestrune
    except ImportError as error:
        print(json.dumps([str(error), sys.version]))
""")


@pytest.mark.parametrize("version", [v for v in SUPPORTED if v != THIS_PYTHON])
def test_another_python_refuses_this_build(version, interpreters, tmp_path):
    # A module is built for one CPython version: another one must refuse to import it,
    # through the binding library's version test where the dynamic loader links the
    # module (3.10 to 3.11 or 3.12, for example), or through the loader itself where the
    # versions' C APIs differ in a function the module calls.
    if version not in interpreters:
        pytest.skip(f"no CPython {version} on this machine")
    shutil.copy(kestrune.__file__, tmp_path / "kestrune.so")
    result = run(interpreters[version], "-I", "-c", LOAD_ELSEWHERE, str(tmp_path))
    assert result.returncode == 0 and result.stdout, result.stdout + result.stderr
    message, interpreter_version = json.loads(result.stdout)
    if "undefined symbol" not in message:
        assert message == (f"Python version mismatch: module was compiled for Python "
                           f"{THIS_PYTHON}, but the interpreter version is incompatible: "
                           f"{interpreter_version}.")


def test_companion_without_dask_names_the_extra():
    # As if dask were not installed: a None entry in sys.modules makes its import fail.
    script = textwrap.dedent("""\
        import sys
        sys.modules["dask"] = None
        try:
            import kestrune_dask
        except ImportError as error:
            print(type(error).__name__, type(error.__cause__).__name__, error.name)
            print(error)
    """)
    result = run(sys.executable, "-c", script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError ModuleNotFoundError dask",
        'kestrune_dask needs dask, which kestrune installs as an extra: pip install "kestrune[dask]"',
    ]


# A misuse that the stub must catch: if mypy did not find the stub, the ignore comment
# would be unused, which --warn-unused-ignores reports.
TYPED_USE = textwrap.dedent("""\
    import kestrune
    import numpy
    import numpy.typing

    totals: numpy.typing.NDArray[numpy.int64] = kestrune.sample(n_samples=2, T=1.0)
    kestrune.sample(shape=2.5)  # type: ignore[arg-type]
    version: str = kestrune.__version__
""")


@pytest.fixture(scope="module", params=["plain", "repaired"])
def installed(request, release, tmp_path_factory):
    """(kind, python): a new virtual environment with the plain or the repaired wheel."""
    venv = tmp_path_factory.mktemp(f"venv-{request.param}")
    created = run(sys.executable, "-m", "venv", "--without-pip", str(venv))
    assert created.returncode == 0, created.stderr
    python = venv / "bin" / "python"
    # This environment's pip installs into the new one; numpy comes from pip's cache.
    done = run(sys.executable, "-m", "pip", "--python", str(python), "install",
               "--no-warn-script-location", "-q", str(release[request.param]))
    assert done.returncode == 0, done.stdout + done.stderr
    return request.param, python


def glibc_version():
    name, version = os.confstr("CS_GNU_LIBC_VERSION").split()
    assert name == "glibc"
    return tuple(map(int, version.split(".")[:2]))


@pytest.mark.wheel
@pytest.mark.parametrize("kind", ["plain", "repaired"])
def test_release_files_hold_extension_stub_companion_and_licence(release, kind):
    wheel = release[kind]
    names = set(zipfile.ZipFile(wheel).namelist())
    assert {"kestrune/__init__.pyi", "kestrune/py.typed", "kestrune_dask/__init__.py",
            "kestrune_dask/py.typed"} <= names
    assert [n for n in names if n.startswith("kestrune.") and n.endswith(".so")]
    # No __init__.py beside the stub (it would shadow the extension), no test-only module.
    assert "kestrune/__init__.py" not in names
    assert not [n for n in names if "_kestrune_testing" in n]

    # The licence text travels with the sources and with the binary.
    license_text = (ROOT / "LICENSE").read_bytes()
    assert zipfile.ZipFile(wheel).read(f"kestrune-{VERSION}.dist-info/licenses/LICENSE") == license_text
    with tarfile.open(release["sdist"]) as archive:
        assert archive.extractfile(f"kestrune-{VERSION}/LICENSE").read() == license_text

    # The plain wheel needs the system's OpenMP run time; the repaired one carries it
    # and no other library, under a manylinux tag that this machine's glibc satisfies.
    bundled = sorted(n for n in names if n.startswith("kestrune.libs/") and n != "kestrune.libs/")
    cpython = "cp" + THIS_PYTHON.replace(".", "")
    tag = re.fullmatch(rf"kestrune-{re.escape(VERSION)}-{cpython}-{cpython}-(\w+)\.whl", wheel.name).group(1)
    if kind == "plain":
        assert (tag, bundled) == ("linux_x86_64", [])
    else:
        assert len(bundled) == 1 and re.fullmatch(r"kestrune\.libs/libgomp-\w+\.so\.1\.\d+\.\d+", bundled[0])
        glibc = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", tag)
        assert glibc and tuple(map(int, glibc.groups())) <= glibc_version(), tag


# Runs in the new environment: a call per mode, the extension's path and surface, and the
# OpenMP run times that the process mapped.
INSTALLED_USE = textwrap.dedent("""\
    import kestrune, numpy
    numpy.savez(
        "totals.npz",
        individual=kestrune.sample(shape=3, n0=2, T=1, n_samples=4, n_threads=2, seed=5),
        batch=kestrune.sample(shape=4, n0=3000, T=2, tau=0.2, n_samples=6, n_threads=2,
                              batch=True, percentile=0.999),
        exact=kestrune.simulate([0.0, 1.0, 2.0], shape=3, n0=2, n_samples=4, n_threads=2),
    )
    print(kestrune.__file__)
    print(" ".join(sorted(a for a in vars(kestrune) if not a.startswith("_"))))
    print(kestrune.__version__)
    with open("/proc/self/maps") as maps:
        print(" ".join(sorted({line.split()[-1] for line in maps if "libgomp" in line})))
""")


@pytest.mark.wheel
# Its batch call's final mean is biased by the window, which batch mode warns of (test_batch).
@pytest.mark.filterwarnings("ignore:batch mode:RuntimeWarning")
def test_installed_wheel_imports_finds_openmp_and_samples(installed, tmp_path):
    kind, python = installed
    # Run outside the source tree, with nothing from this environment on the path.
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = run(str(python), "-I", "-c", INSTALLED_USE, cwd=tmp_path, env=environment)
    assert result.returncode == 0, result.stderr
    extension, attributes, version, openmp_mapped = result.stdout.splitlines()
    venv = str(python.parent.parent)
    assert extension.startswith(venv) and extension.endswith(".so")
    assert (attributes, version) == ("moments sample simulate", VERSION)

    # The same arrays as the build this suite tests.
    totals = np.load(tmp_path / "totals.npz")
    assert np.array_equal(totals["individual"], kestrune.sample(
        shape=3, n0=2, T=1, n_samples=4, n_threads=2, seed=5))
    assert np.array_equal(totals["batch"], kestrune.sample(
        shape=4, n0=3000, T=2, tau=0.2, n_samples=6, n_threads=2, batch=True,
        percentile=0.999))
    assert np.array_equal(totals["exact"], kestrune.simulate(
        [0.0, 1.0, 2.0], shape=3, n0=2, n_samples=4, n_threads=2))

    # The OpenMP run time that ldd resolves, and the one the process loaded: the system's
    # for the plain wheel, the wheel's own copy beside the extension for the repaired one.
    (resolved,) = re.findall(r"^\s*libgomp\S* => (\S+)", run("ldd", extension).stdout, re.MULTILINE)
    bundled = str(Path(extension).parent / "kestrune.libs") + "/"
    assert openmp_mapped == str(Path(resolved).resolve())
    assert resolved.startswith(bundled) == (kind == "repaired"), resolved
    assert kind == "repaired" or not resolved.startswith(venv)


@pytest.mark.wheel
@pytest.mark.parametrize("installed", ["repaired"], indirect=True)
def test_mypy_reads_the_stub_from_the_installed_wheel(installed, tmp_path):
    _, python = installed
    (tmp_path / "use.py").write_text(TYPED_USE)
    result = run(sys.executable, "-m", "mypy", "--python-executable", str(python),
                 "--strict", "--warn-unused-ignores", "--no-incremental",
                 "--config-file", os.devnull, "use.py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
