# Sourced by the scripts in tools/: sets PYTHON to a CPython 3.10 interpreter.
# Honours $PYTHON when set; otherwise looks on PATH, then in pyenv's versions.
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
