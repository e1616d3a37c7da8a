# Sourced by the scripts in tools/. Sets PYTHON to a supported CPython interpreter and
# PYTHON_VERSION to its version (3.10 to 3.13), and defines the functions below.
#
# PYTHON may name an interpreter, as a command or a path, or give only a version such as
# 3.12, which is looked up as python3.12 on PATH, then among pyenv's versions. Unset, it
# is the oldest supported version found that way.
SUPPORTED_PYTHONS="3.10 3.11 3.12 3.13"

# python_version PYTHON: prints MAJOR.MINOR of a working CPython interpreter, or fails.
python_version() {
  "$1" -c 'import sys; assert sys.implementation.name == "cpython"; print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# find_python VERSION: prints a working CPython interpreter of that version, or fails.
# pyenv's shim for python3.X is on PATH for every version pyenv holds but fails unless
# that version is selected, so each candidate is run before it is taken.
find_python() {
  local version=$1 candidate
  local -a candidates=("python$version")
  if command -v pyenv >/dev/null 2>&1; then
    local root v
    root=$(pyenv root)
    for v in $(pyenv versions --bare 2>/dev/null | grep -xE "${version//./\\.}(\.[0-9]+)?" | sort -rV); do
      candidates+=("$root/versions/$v/bin/python$version")
    done
  fi
  for candidate in "${candidates[@]}"; do
    if [ "$(python_version "$candidate")" = "$version" ]; then
      # The interpreter itself rather than a shim, whose choice can change with the folder.
      "$candidate" -c 'import sys; print(sys.executable)'
      return 0
    fi
  done
  return 1
}

if [ -z "${PYTHON:-}" ]; then
  for v in $SUPPORTED_PYTHONS; do
    PYTHON=$(find_python "$v") && break
  done
elif [[ $PYTHON =~ ^3\.[0-9]+$ ]]; then
  found=$(find_python "$PYTHON") || { echo "no working CPython $PYTHON on PATH or in pyenv" >&2; exit 1; }
  PYTHON=$found
fi
PYTHON_VERSION=$( [ -n "${PYTHON:-}" ] && python_version "$PYTHON" ) || PYTHON_VERSION=
if [[ " $SUPPORTED_PYTHONS " != *" ${PYTHON_VERSION:-none} "* ]]; then
  echo "kestrune needs CPython ${SUPPORTED_PYTHONS%% *} to ${SUPPORTED_PYTHONS##* }: install it, or point PYTHON at it" \
       "(PYTHON=${PYTHON:-unset}${PYTHON_VERSION:+ is $PYTHON_VERSION})" >&2
  exit 1
fi

# make_venv VENV: creates the virtual environment VENV from PYTHON unless it exists, and
# refuses one that another Python version made, so that builds for two versions never mix.
make_venv() {
  local venv=$1 made
  echo "CPython $PYTHON_VERSION ($PYTHON) in $venv" >&2
  if [ -x "$venv/bin/python" ]; then
    made=$(python_version "$venv/bin/python") || made=broken
    if [ "$made" != "$PYTHON_VERSION" ]; then
      echo "$venv holds Python $made, not $PYTHON_VERSION: remove it or set VENV" >&2
      exit 1
    fi
  else
    "$PYTHON" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
}

# The versions of everything the tools install besides kestrune, tested together; users'
# installs of kestrune are not bound by them.
CONSTRAINTS=$PWD/tools/constraints.txt

# install_package VENV BUILD_DIR EXTRAS [pip -C settings...]
# Makes VENV if needed and installs kestrune with EXTRAS (for example "test,dask"),
# building in BUILD_DIR so that a second run rebuilds only what changed.
install_package() {
  local venv=$1 build_dir=$2 extras=$3
  shift 3
  make_venv "$venv"
  "$venv/bin/python" -m pip install -q -c "$CONSTRAINTS" "scikit-build-core>=0.10" "pybind11>=2.12,<3" ninja cmake
  "$venv/bin/python" -m pip install -q -c "$CONSTRAINTS" --no-build-isolation -Cbuild-dir="$build_dir" "$@" ".[$extras]"
}

# install_kestrune VENV BUILD_DIR EXTRAS [pip -C settings...]
# As install_package, with the test-only module _kestrune_testing beside kestrune.
install_kestrune() {
  local venv=$1 build_dir=$2 extras=$3
  shift 3
  install_package "$venv" "$build_dir" "$extras" -Ccmake.define.KESTRUNE_TESTING=ON "$@"
}
