# Sourced by the scripts in tools/. Sets PYTHON to a CPython 3.10 interpreter (honouring
# $PYTHON when set; otherwise found on PATH, then among pyenv's versions) and defines
# install_kestrune, which prepares a virtual environment and builds kestrune into it.
if [ -z "${PYTHON:-}" ]; then
  if command -v python3.10 >/dev/null 2>&1 && python3.10 -c '' >/dev/null 2>&1; then
    PYTHON=python3.10
  elif command -v pyenv >/dev/null 2>&1; then
    v=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.10(\.[0-9]+)?$' | sort -V | tail -n 1)
    [ -n "$v" ] && PYTHON="$(pyenv root)/versions/$v/bin/python3.10"
  fi
fi
if [ -z "${PYTHON:-}" ] || ! "$PYTHON" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
  echo "kestrune needs CPython 3.10: install it, or point PYTHON at it" >&2
  exit 1
fi

# install_kestrune VENV BUILD_DIR EXTRAS [pip -C settings...]
# Creates VENV if needed and installs kestrune with EXTRAS (for example "test,dask") and
# the test-only module, building in BUILD_DIR so that a second run rebuilds only what
# changed.
install_kestrune() {
  local venv=$1 build_dir=$2 extras=$3
  shift 3
  [ -x "$venv/bin/python" ] || "$PYTHON" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12,<3" ninja cmake
  "$venv/bin/python" -m pip install -q --no-build-isolation \
    -Ccmake.define.KESTRUNE_TESTING=ON -Cbuild-dir="$build_dir" "$@" ".[$extras]"
}
