"""Builds the extension quillmar._quillmar with CMake for the Python that
runs this file, and puts it, with libquillmar, into the package quillmar.

The version is the CMake project's. Configured in build-pip/cpython-3XX/
(or $QUILLMAR_PIP_BUILD_DIR), with the tests and benchmarks left out."""
import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
# One build folder per Python version: each has its own headers and ABI.
BUILD = pathlib.Path(os.environ.get("QUILLMAR_PIP_BUILD_DIR",
                                    SOURCE / "build-pip" / sys.implementation.cache_tag)).resolve()


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(quillmar\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = BUILD
        # The package folder quillmar/ of the wheel being assembled.
        package_root = pathlib.Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(8, os.cpu_count() or 1)))
        generator = ["-G", "Ninja"] if self._have("ninja") else []
        subprocess.run(["cmake", "-S", str(SOURCE), "-B", str(build), *generator,
                        "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
                        "-DQUILLMAR_BUILD_TESTS=OFF", "-DQUILLMAR_BUILD_BENCH=OFF",
                        "-DQUILLMAR_BUILD_PYTHON=ON", "-DQUILLMAR_PYTHON_BUNDLE=ON",
                        "-DQUILLMAR_PYTHON_DIR=."], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "quillmar_python", "--parallel", jobs],
                       check=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "python",
                        "--prefix", str(package_root)], check=True)

    @staticmethod
    def _have(program):
        return any(os.access(os.path.join(folder, program), os.X_OK)
                   for folder in os.environ.get("PATH", "").split(os.pathsep))


setup(version=project_version(),
      # Out of build/, the CMake build folder of the sources.
      options={"build": {"build_base": str(BUILD / "setuptools")}},
      ext_modules=[Extension("quillmar._quillmar", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
