"""The package as a user installs it: pip, offline, with Debian's setuptools, pybind11 and
numpy, into a fresh virtual environment that sees the system's packages; what it builds
gives the bits of the package built by CMake."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np

import phaser_filter
from conftest import noise

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_pip_install_offline_gives_the_same_bits(tmp_path):
    # A copy of what the build reads, so that pip's in-tree build leaves the project untouched.
    tree = tmp_path / "project"
    shutil.copytree(os.path.join(PROJECT, "python"), tree / "python", ignore=shutil.ignore_patterns("tests", "build"))
    for folder in ("phaser", "render"):
        shutil.copytree(os.path.join(PROJECT, folder), tree / folder)
    shutil.copy(os.path.join(PROJECT, "CMakeLists.txt"), tree)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    install = subprocess.run([python, "-m", "pip", "install", "-q", "--no-build-isolation", str(tree / "python")],
                             capture_output=True, text=True, env=env)
    assert install.returncode == 0, install.stdout + install.stderr

    audio = noise(2, 100_000)
    np.save(tmp_path / "in.npy", audio)
    script = textwrap.dedent(f"""
        import numpy, phaser_filter
        assert phaser_filter.__file__.startswith({str(venv)!r}), phaser_filter.__file__
        out = phaser_filter.process(numpy.load({str(tmp_path / 'in.npy')!r}), 44100, feedback=0.9)
        numpy.save({str(tmp_path / 'out.npy')!r}, out)
        print(phaser_filter.__version__)
    """)
    run = subprocess.run([python, "-c", script], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == phaser_filter.__version__
    expected = phaser_filter.process(audio, 44100, feedback=0.9)
    assert np.array_equal(np.load(tmp_path / "out.npy").view(np.uint32), expected.view(np.uint32))
