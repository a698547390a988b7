"""`pip install --no-build-isolation` of a copy of the sources into a fresh
venv that sees the system's packages, then the installed package imported
away from the sources, solving a small problem as the build tree's does.

Run by CTest (label slow) under the Python the module is built for, with
QUILLMAR_SOURCE_DIR the sources and PYTHONPATH at the built package."""
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np

import quillmar

SOURCE = pathlib.Path(os.environ["QUILLMAR_SOURCE_DIR"])

CHECK = """
import json, sys, numpy as np, quillmar
costs = np.load(sys.argv[1])
labels = quillmar.solve(costs, iterations=4, c_cost=3.0, d_cost=9.0, threads=2)
print(json.dumps(dict(file=quillmar.__file__, version=quillmar.__version__, labels=labels.tolist())))
"""


def test_pip_installs_the_package_into_a_venv(tmp_path):
    clone = tmp_path / "clone"
    shutil.copytree(SOURCE, clone, ignore=shutil.ignore_patterns(".git", "build*", "__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_USER")}
    env["PIP_NO_INDEX"] = "1"  # nothing may come from a package index
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", str(clone)],
                             cwd=tmp_path, env=env, capture_output=True, text=True)
    assert install.returncode == 0, install.stdout + install.stderr
    assert "Successfully installed quillmar-" + quillmar.__version__ in install.stdout

    rng = np.random.default_rng(7)
    costs = rng.uniform(0, 20, size=(13, 17, 5)).astype(np.float32)
    np.save(tmp_path / "costs.npy", costs)
    run = subprocess.run([str(python), "-c", CHECK, str(tmp_path / "costs.npy")], cwd=tmp_path, env=env,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    import json
    found = json.loads(run.stdout)
    assert pathlib.Path(found["file"]).is_relative_to(venv), found["file"]
    assert found["version"] == quillmar.__version__
    expected = quillmar.solve(costs, iterations=4, c_cost=3.0, d_cost=9.0, threads=2)
    np.testing.assert_array_equal(np.array(found["labels"], dtype=np.uint8), expected)
    # The sources copied are left as they were: the build stays in its own folders.
    assert not (clone / "build").exists()
