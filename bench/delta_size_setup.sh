#!/usr/bin/env bash
# Installs the two programs that bench/delta_size_bench compares mkdelta with:
# xdelta3 and zstd (Debian packages of the same names). The tests do not need
# them; the benchmark leaves their columns out when they are missing.
#
#   bash bench/delta_size_setup.sh
set -euo pipefail
missing=()
for tool in xdelta3 zstd; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "xdelta3 and zstd are installed"
  exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
