# Sourced by the bench scripts that read fastapi's sources as Debian ships
# them (python3-fastapi, fetched once with apt-get download): a real
# project's Python. Sets `fastapi` to the directory whose src/ holds them
# (HALVEX_GREP_FASTAPI to choose another place); src/ is missing when the
# package could not be fetched.
fastapi=${HALVEX_GREP_FASTAPI:-/tmp/halvex-grep-bench-fastapi}
if [ ! -e "$fastapi/.fetched" ]; then
  rm -rf "$fastapi"
  mkdir -p "$fastapi/deb"
  if (cd "$fastapi/deb" && apt-get download -qq python3-fastapi >/dev/null 2>&1); then
    dpkg-deb -x "$fastapi"/deb/python3-fastapi_*.deb "$fastapi/root"
    mv "$fastapi/root/usr/lib/python3/dist-packages/fastapi" "$fastapi/src"
    rm -rf "$fastapi/deb" "$fastapi/root"
    touch "$fastapi/.fetched"
  fi
fi
