#!/usr/bin/env bash
# Signing on Windows beside Linux: morvane-patch.exe under Wine (CNG) and the
# Linux morvane-patch (OpenSSL) make keys, sign and verify each other's work
# in a folder named "Jürgen", and the openssl command line agrees with both.
#
#   sign_beside_linux_wine.sh LINUX_MORVANE_PATCH WINE_RUN MORVANE_PATCH_EXE
set -euo pipefail
linux_tool="$1"
wine_run="$2"
exe="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/wine_support.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/Jürgen/site"
mkdir -p "$dir"
cd "$dir"

# The Windows program with its output's CR line ends taken off; paths given
# to it are Windows paths.
win() {
  "$wine_run" "$exe" "$@" 2>&1 | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
w() {
  windows_path "$dir/$1"
}
last_line() {
  tail -n 1 <<<"$1"
}
# The public key the openssl command line derives from a private key file.
openssl_public() {
  openssl pkey -in "$1" -pubout -outform DER | base64 -w0
}
openssl_verifies() {
  openssl pkey -in "$1" -pubout -out "$work/pub.pem" 2>/dev/null &&
    openssl base64 -d -in "$2.sig" -out "$work/sig.der" &&
    openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$2" >/dev/null
}

printf 'event archive' >event.grf
printf 'notice' >notice.txt
"$linux_tool" manifest add manifest.json event.grf --seq 1 >/dev/null

# Keys made on Windows and on Linux; openssl reads both and derives the
# public key each program printed.
made="$(win keygen "$(w windows.pem)")" || fail "keygen under Wine: $made"
windows_key="$(last_line "$made")"
linux_key="$(last_line "$("$linux_tool" keygen linux.pem)")"
[ "$(openssl_public windows.pem)" = "$windows_key" ] || fail "openssl derives another public key from the Windows key file"
[ "$(openssl_public linux.pem)" = "$linux_key" ] || fail "openssl derives another public key from the Linux key file"
head -n 1 windows.pem | grep -qx -- '-----BEGIN PRIVATE KEY-----' || fail "the Windows key file is not PKCS#8 PEM"
echo "keys: made on Windows and Linux, read by openssl"

# Each key signs on the other system; each system verifies both.
for key in windows linux; do
  expected="${key}_key"
  out="$(win manifest sign "$(w manifest.json)" --key "$(w "$key.pem")")" || fail "Windows signing with the $key key: $out"
  "$linux_tool" manifest verify manifest.json --public-key "${!expected}" >/dev/null ||
    fail "Linux does not accept what Windows signed with the $key key"
  openssl_verifies "$key.pem" manifest.json || fail "openssl does not accept what Windows signed with the $key key"
  "$linux_tool" manifest sign manifest.json --key "$key.pem" >/dev/null || fail "Linux signing with the $key key"
  out="$(win manifest verify "$(w manifest.json)" --public-key "${!expected}")" ||
    fail "Windows does not accept what Linux signed with the $key key: $out"
done
echo "signatures: each system accepts what the other signed, with either key"

# manifest add --key on Windows; keys made by openssl, in both of its forms.
out="$(win manifest add "$(w manifest.json)" "$(w notice.txt)" --seq 2 --kind file --key "$(w windows.pem)")" ||
  fail "manifest add --key under Wine: $out"
"$linux_tool" manifest verify manifest.json --public-key "$windows_key" >/dev/null || fail "Linux refuses what manifest add --key signed"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out openssl.pem 2>/dev/null
openssl ecparam -name prime256v1 -genkey -out openssl-ec.pem
for key in openssl openssl-ec; do
  out="$(win manifest sign "$(w manifest.json)" --key "$(w "$key.pem")")" || fail "Windows signing with $key.pem: $out"
  openssl_verifies "$key.pem" manifest.json || fail "openssl does not accept what Windows signed with $key.pem"
done
echo "manifest add --key and keys made by openssl: accepted"

# What Windows refuses, with the Linux program's own words and no file written.
before="$(cat manifest.json.sig)"
cp windows.pem kept.pem
printf '{"patches":[{"seq":1,"name":"old.grf","sha256":"","size":3}]}\n' >undigested.json
out="$(win manifest sign "$(w undigested.json)" --key "$(w windows.pem)")" && fail "Windows signed a list with an entry without a sha256"
[ "$out" = "morvane-patch manifest: Refusing to sign $(w undigested.json): patch 1 (old.grf) has no sha256 (a launcher with the key would refuse the list)" ] ||
  fail "the refusal of an entry without a sha256 reads: $out"
[ ! -e undigested.json.sig ] || fail "a refused list got a signature"
out="$(win keygen "$(w kept.pem)")" && fail "keygen replaced a key file"
[ "$out" = "morvane-patch keygen: Refusing to overwrite $(w kept.pem)" ] || fail "keygen over a file says: $out"
cmp -s kept.pem windows.pem || fail "keygen changed the file it refused"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem 2>/dev/null
out="$(win manifest sign "$(w manifest.json)" --key "$(w p384.pem)")" && fail "Windows signed with a P-384 key"
[ "$out" = "morvane-patch manifest: Can't use the private key $(w p384.pem): not a P-256 (prime256v1) key" ] ||
  fail "a P-384 key reads: $out"
[ "$(cat manifest.json.sig)" = "$before" ] || fail "a refused signing changed manifest.json.sig"
echo "refusals: an entry without a sha256, an existing key file, a P-384 key"
