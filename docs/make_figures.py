"""Makes every figure of the documentation from real runs, into docs/images/.

    pip install .[examples]
    python docs/make_figures.py          # about a minute on a few cores

The figures are those the example scripts draw, at the sizes the pages show.
"""
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
EXAMPLES = HERE.parent / "examples"
FIGURES = [
    ("growth.py", "growth.png", ["--n-samples", "2000", "--n-threads", "0"]),
    ("start_and_step.py", "start_and_step.png", ["--n-samples", "40000", "--n-threads", "0"]),
]


def main():
    (HERE / "images").mkdir(exist_ok=True)
    for script, figure, arguments in FIGURES:
        subprocess.run([sys.executable, str(EXAMPLES / script), str(HERE / "images" / figure),
                        *arguments], check=True)


if __name__ == "__main__":
    main()
