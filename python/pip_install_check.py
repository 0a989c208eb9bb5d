"""`python3 -m pip install --no-build-isolation ./python` works offline with
Debian's setuptools and wheel, and the installed package reads a picture.

Usage: pip_install_check.py PYTHON_SOURCE_DIR LIBZREPS SAMPLE_EPS
"""

import os
import shutil
import subprocess
import sys
import tempfile

source, library, sample = sys.argv[1:4]
scratch = tempfile.mkdtemp(prefix="zreps-pip-")
try:
    # A copy: pip builds in the folder it is given.
    tree = os.path.join(scratch, "python")
    shutil.copytree(source, tree, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    venv = os.path.join(scratch, "venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", tree], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    check = ("import os, zreps, zreps.pillow; from PIL import Image\n"
             "assert zreps.__file__.startswith(os.environ['VIRTUAL_ENV']), zreps.__file__\n"
             "im = Image.open(os.environ['SAMPLE']); assert (im.format, im.size) == ('EPS', (96, 64))\n"
             "assert zreps.read(os.environ['SAMPLE']).shape == (64, 96)\nprint('installed', zreps.__file__)")
    subprocess.run([python, "-c", check], check=True, cwd=scratch,
                   env=dict(env, ZREPS_LIBRARY=library, SAMPLE=sample, VIRTUAL_ENV=venv))
finally:
    shutil.rmtree(scratch, ignore_errors=True)
print("1 passed, 0 failed")
