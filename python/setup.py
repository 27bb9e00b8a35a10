"""pip's build of the package: `python3 -m pip install --no-build-isolation python/` from
the project's folder, offline, with Debian's setuptools, pybind11 and numpy. The compiled
half is built from the project's own core and render engine, with the project's flags."""
import os
import re

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
project = os.path.dirname(here)


def project_version():
    with open(os.path.join(project, "CMakeLists.txt")) as cmake:
        return re.search(r"project\(PhaserFilter VERSION ([0-9.]+)", cmake.read()).group(1)


def sources():
    listed = [os.path.join(here, "src", name) for name in sorted(os.listdir(os.path.join(here, "src")))]
    core = os.path.join(project, "phaser")
    listed += [os.path.join(core, name) for name in ("phaser_core.cpp", "phaser_lanes.cpp", "phaser_lanes_avx.cpp",
                                                     "phaser_lanes_avx512.cpp")]
    render = os.path.join(project, "render")
    listed += [os.path.join(render, name) for name in sorted(os.listdir(render)) if name.endswith(".cpp")]
    return [path for path in listed if path.endswith(".cpp")]


version = project_version()
extension = Pybind11Extension(
    "phaser_filter._phaser",
    sources(),
    include_dirs=[project],
    define_macros=[("PHASER_VERSION", f'"{version}"')],
    cxx_std=20,
    # Every rounding fixed as in the project's own build: no fused multiply-add, never fast-math.
    extra_compile_args=["-ffp-contract=off", "-fno-math-errno", "-O2"],
)

setup(
    name="phaser-filter",
    version=version,
    description="The Phaser Filter on numpy audio, bit for bit as phaser-render; files and Dask batches",
    packages=["phaser_filter"],
    package_dir={"phaser_filter": os.path.join("phaser_filter")},
    ext_modules=[extension],
    install_requires=["numpy", "soundfile"],
    extras_require={"dask": ["distributed"]},
    python_requires=">=3.9",
    zip_safe=False,
)
