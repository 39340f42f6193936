#!/usr/bin/env bash
# The Windows programs signed by scripts/sign-windows.sh with a throwaway CA's
# code-signing certificate keep working:
#   1. the key and password are refused on the command line, and the error
#      does not repeat them;
#   2. both programs are signed (one from a PEM chain and an encrypted key with
#      a password file, one from a PFX with the password in the environment
#      and a time stamp from a loopback RFC 3161 server) and verify against
#      that CA; they do not against another CA, nor once a byte of the code is
#      changed;
#   3. every resource (version, manifest, icons, the WebView2 loader) is the
#      unsigned program's, and the signature attached to the unsigned file
#      gives the signed file byte for byte;
#   4. under Wine, the signed morvane-patch.exe answers --help as the unsigned
#      one does, and the signed launcher starts as the unsigned one does
#      without a WebView2 runtime (its message box, a non-zero status);
#   5. the launcher's swap of its own file installs a signed program byte for
#      byte, and the program it starts is that signed one (the self-replace
#      probes, version 2 signed).
#
#   signed_programs_wine.sh SOURCE_DIR WINE_RUN WINESERVER WINE_PREFIX SCREENSHOT_DIR
#                           LAUNCHER_EXE PATCH_EXE LOADER_DLL VERSION PROBE_1_EXE PROBE_2_EXE
set -euo pipefail
export LC_ALL=C.UTF-8
source_dir="$1" wine_run="$2" wineserver="$3" prefix="$4" shots="$5"
launcher="$6" patch="$7" loader="$8" version="$9" probe1="${10}" probe2="${11}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/wine_support.sh"
sign="$source_dir/scripts/sign-windows.sh"

work="$(mktemp -d)"
started_pids=()
cleanup() {
  for pid in "${started_pids[@]}"; do
    { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# A throwaway CA, a code-signing certificate it issued, and a second CA that
# issued nothing here. The signing key is encrypted; the PFX holds the same
# certificate, key and CA under another password.
pki() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
pki ca "MorvaneRO Test CA"
pki other-ca "Some Other CA"
printf 'key password' >key-password.txt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass file:key-password.txt \
  -out signer.key 2>/dev/null
openssl req -new -key signer.key -passin file:key-password.txt -subj "/CN=MorvaneRO Test Signer" -out signer.csr
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
  -out signer.pem 2>/dev/null
cat signer.pem ca.pem >chain.pem
# A time-stamp authority the CA certified, served on the loopback.
openssl req -new -newkey rsa:2048 -nodes -keyout tsa.key -subj "/CN=MorvaneRO Test TSA" -out tsa.csr 2>/dev/null
printf 'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE\n' >tsa.ext
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile tsa.ext -out tsa.pem 2>/dev/null
echo 01 >tsa-serial
cat >tsa.cnf <<EOF_TSA
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $work/tsa-serial
crypto_device = builtin
signer_cert = $work/tsa.pem
certs = $work/ca.pem
signer_key = $work/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
EOF_TSA
python3 "$here/time_stamp_server.py" tsa.cnf tsa-requests.txt >tsa-port.txt 2>tsa-errors.txt &
started_pids+=($!)
for _ in $(seq 100); do  # up to 10 s for the server to start
  [ -s tsa-port.txt ] && break
  sleep 0.1
done
[ -s tsa-port.txt ] || fail "the time-stamp server did not start: $(cat tsa-errors.txt)"
tsa_url="http://127.0.0.1:$(cat tsa-port.txt)/rfc3161"
openssl pkcs12 -export -inkey signer.key -passin file:key-password.txt -in signer.pem -certfile ca.pem \
  -passout pass:'pfx password' -out signer.pfx

# 1. Secrets on the command line: each refused with status 1 and its reason,
# without repeating the secret and without writing anything.
#    what | arguments | the reason
refusals=(
  "a password|--pfx signer.pfx --password pfx-password-given|refusing a password or key on the command line"
  "a password after =|--pfx signer.pfx --password=pfx-password-given|refusing a password or key on the command line"
  "the key's text as --key|--cert chain.pem --key -----BEGIN-PRIVATE-KEY-given|--key takes a file, not the key itself"
  "no key at all|--cert chain.pem|give --pfx FILE, or --cert FILE with --key FILE"
)
for entry in "${refusals[@]}"; do
  IFS='|' read -r what args reason <<<"$entry"
  read -ra argv <<<"$args"
  status=0
  bash "$sign" "${argv[@]}" --out-dir refused "$patch" >refusal.txt 2>&1 || status=$?
  [ "$status" = 1 ] && grep -qF -- "$reason" refusal.txt ||
    fail "$what on the command line: status $status, not 1 with '$reason': $(cat refusal.txt)"
  ! grep -q 'given' refusal.txt || fail "$what: the error repeats it: $(cat refusal.txt)"
  [ ! -e refused ] || fail "$what: something was written"
done
status=0
bash "$source_dir/scripts/release.sh" --pfx signer.pfx --password pfx-password-given >refusal.txt 2>&1 || status=$?
[ "$status" = 1 ] && grep -q 'refusing' refusal.txt && ! grep -q given refusal.txt ||
  fail "release.sh took a password on the command line: $(cat refusal.txt)"
echo "refused on the command line: a password, a key's text, and no key at all (release.sh too)"

# 2. Signed both ways, verified against the CA, refused by another CA and
# after a change.
bash "$sign" --cert chain.pem --key signer.key --password-file key-password.txt --verify-ca ca.pem \
  --out-dir signed "$launcher" || fail "signing the launcher with the PEM chain and key failed"
MORVANE_SIGN_PASSWORD='pfx password' bash "$sign" --pfx signer.pfx --timestamp "$tsa_url" --verify-ca ca.pem \
  --out-dir signed "$patch" || fail "signing morvane-patch.exe with the PFX failed"
[ "$(cat tsa-requests.txt 2>/dev/null)" = /rfc3161 ] || fail "the time-stamp server was not asked once: $(cat tsa-requests.txt)"
osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "signed/$(basename "$patch")" >verify.txt 2>&1 &&
  grep -q 'Timestamp Server Signature verification: ok' verify.txt ||
  fail "morvane-patch.exe carries no verified time stamp: $(cat verify.txt)"
grep -q 'Timestamp is not available' <(osslsigncode verify -CAfile ca.pem -in "signed/$(basename "$launcher")" 2>&1) ||
  fail "the launcher, signed without --timestamp, carries a time stamp"
signed_launcher="signed/$(basename "$launcher")"
signed_patch="signed/$(basename "$patch")"
for program in "$signed_launcher" "$signed_patch"; do
  osslsigncode verify -CAfile ca.pem -in "$program" >verify.txt 2>&1 || fail "$program does not verify: $(cat verify.txt)"
  grep -q 'MorvaneRO Test Signer' verify.txt || fail "$program is not signed by the test signer: $(cat verify.txt)"
  ! osslsigncode verify -CAfile other-ca.pem -in "$program" >/dev/null 2>&1 ||
    fail "$program verifies against a CA that did not issue its certificate"
  cp "$program" tampered.exe
  # A byte of the first section's code, past the headers.
  text_offset=$(x86_64-w64-mingw32-objdump -h tampered.exe | awk '$2 == ".text" {print $6; exit}')
  offset=$((16#$text_offset + 4096))
  printf '\x90' | dd of=tampered.exe bs=1 seek="$offset" conv=notrunc status=none
  ! osslsigncode verify -CAfile ca.pem -in tampered.exe >/dev/null 2>&1 || fail "$program verifies after a change to its code"
done
[ "$(ls signed | tr '\n' ' ')" = "$(basename "$launcher") $(basename "$patch") " ] ||
  fail "the output folder holds more than the signed programs: $(ls signed)"
echo "signed: both verify against the test CA (morvane-patch.exe with the loopback server's time stamp)," \
  "neither against another CA nor after a changed byte"

# 3. The resources are the unsigned program's, and the signature is all
# that was added.
resources() {
  wrestool -l "$1" | sed 's/ offset=0x[0-9a-f]*//'
}
for pair in "$launcher|$signed_launcher" "$patch|$signed_patch"; do
  IFS='|' read -r unsigned signed <<<"$pair"
  [ "$(resources "$unsigned")" = "$(resources "$signed")" ] || fail "$signed lists other resources than $unsigned"
  while read -r type name; do
    cmp -s <(wrestool -x --raw "--type=$type" "--name=$name" "$unsigned") \
      <(wrestool -x --raw "--type=$type" "--name=$name" "$signed") ||
      fail "resource $type/$name of $signed differs from the unsigned one"
  done < <(wrestool -l "$unsigned" | sed -n 's/.*--type=\([^ ]*\) --name=\([^ ]*\) .*/\1 \2/p')
  # The signature taken from the signed file and attached to the unsigned
  # one gives the signed file again: nothing else was changed.
  rm -f signature.p7 attached.exe
  osslsigncode extract-signature -in "$signed" -out signature.p7 >/dev/null
  osslsigncode attach-signature -sigin signature.p7 -CAfile ca.pem -in "$unsigned" -out attached.exe >/dev/null 2>&1 || true
  cmp -s "$signed" attached.exe || fail "$signed is more than the unsigned program and its signature"
done
bash "$here/launcher/check_launcher_exe.sh" "$signed_launcher" "$loader" "$version" >/dev/null ||
  fail "the signed launcher's resources fail their check"
bash "$here/check_exe.sh" "$signed_patch" >/dev/null || fail "the signed morvane-patch.exe fails its check"
wrestool -x --type=14 "$signed_launcher" -o launcher.ico
[ "$(icotool -l launcher.ico | grep -c '^--icon')" = 4 ] || fail "the signed launcher's icon is not four images: $(icotool -l launcher.ico)"
echo "resources: every one the unsigned program's (version $version, manifest, four icons, loader);" \
  "each signed file is the unsigned one with its signature attached, byte for byte"

# 4. Under Wine, as the unsigned programs.
help_of() {
  local status=0
  "$wine_run" "$1" --help >"$2" 2>&1 || status=$?
  echo "status $status" >>"$2"
}
help_of "$patch" help-unsigned.txt
help_of "$signed_patch" help-signed.txt
grep -q '^morvane-patch check' help-signed.txt || fail "the signed morvane-patch.exe --help: $(cat help-signed.txt)"
cmp -s help-unsigned.txt help-signed.txt || fail "the signed morvane-patch.exe answers --help otherwise: $(diff help-unsigned.txt help-signed.txt)"
echo "morvane-patch.exe --help: the signed program answers as the unsigned one ($(tail -n 1 help-signed.txt))"
bash "$here/launcher/no_runtime_wine.sh" "$wine_run" "$signed_launcher" "$shots" "$wineserver" "$prefix" \
  >no-runtime.txt 2>&1 || fail "the signed launcher did not start as the unsigned one does: $(cat no-runtime.txt)"
sed 's/^/signed launcher: /' no-runtime.txt

# 5. The swap installs a signed program byte for byte, and runs it.
bash "$sign" --cert chain.pem --key signer.key --password-file key-password.txt --verify-ca ca.pem \
  --out-dir signed-probe "$probe2" >/dev/null
signed_probe="signed-probe/$(basename "$probe2")"
dir="$work/Spiele Jürgen"
log="$work/log"
mkdir -p "$dir" "$log"
cp "$probe1" "$dir/morvane-launcher.exe"
cp "$signed_probe" "$dir/morvane-launcher.exe.download"
(cd "$dir" && exec env MORVANE_PROBE_LOG="$(windows_path "$log")" MORVANE_PROBE_VERIFIED=morvane-launcher.exe.download \
  "$wine_run" "$dir/morvane-launcher.exe" --signed) >>wine.txt 2>&1 &
pid=$!
started_pids+=("$pid")
wait "$pid" || fail "version 1 ended with status $?: $(cat "$log/version1.log" 2>/dev/null)"
grep -qx replaced "$log/version1.log" || fail "version 1 did not replace itself: $(cat "$log/version1.log")"
for _ in $(seq 600); do  # up to 60 s for version 2 to finish
  grep -qE '^side (gone|still there)$' "$log/version2.log" 2>/dev/null && break
  sleep 0.1
done
grep -qx 'start 2' "$log/version2.log" 2>/dev/null || fail "the signed version 2 did not start: $(cat wine.txt)"
grep -qx 'arg --signed' "$log/version2.log" || fail "the signed version 2 did not get the arguments"
cmp -s "$signed_probe" "$dir/morvane-launcher.exe" || fail "the installed program is not the signed file byte for byte"
osslsigncode verify -CAfile ca.pem -in "$dir/morvane-launcher.exe" >/dev/null 2>&1 ||
  fail "the installed program's signature does not verify"
echo "self-replace: the signed program is installed byte for byte, its signature verifies, and it runs"
