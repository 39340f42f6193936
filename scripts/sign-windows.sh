#!/usr/bin/env bash
# Signs Windows programs (Authenticode) with osslsigncode; used by
# scripts/release.sh, and on its own for a program built another way.
#
#   sign-windows.sh (--pfx FILE | --cert FILE --key FILE) [--password-file FILE]
#                   [--timestamp URL] [--verify-ca FILE] --out-dir DIR PROGRAM.exe...
#
#   --pfx FILE            a PKCS#12 file holding the certificate chain and its key
#   --cert FILE           the certificate chain (PEM: the signing certificate
#                         first, then the intermediates), with --key
#   --key FILE            its private key (PEM); or the key's PEM text in the
#                         environment variable MORVANE_SIGN_KEY
#   --password-file FILE  the password of the PFX or of an encrypted key; or the
#                         password in the environment variable MORVANE_SIGN_PASSWORD
#   --timestamp URL       an RFC 3161 time-stamp server: the signature then stays
#                         valid after the certificate expires
#   --verify-ca FILE      after signing, check each program's signature against
#                         this CA certificate and fail if it does not verify
#                         (without it: against the system's store, and only say
#                         whether it does)
#   --out-dir DIR         where the signed programs are written, under their names
#
# A key or password is never taken on the command line, where every user of
# the machine sees it (ps, /proc) and the shell's history keeps it. Nothing
# secret is printed or written outside a private temporary folder that is
# removed when the script ends.
set -euo pipefail

say() { echo "sign-windows.sh: $*" >&2; }
die() {
  say "$*"
  exit 1
}

pfx="" cert="" key="" password_file="" timestamp="" verify_ca="" out_dir=""
programs=()
# A value that should be a file but reads as a key or a password is refused,
# without repeating it.
file_option() {
  local option="$1" value="$2"
  case "$value" in
    -----BEGIN*) die "$option takes a file, not the key itself: put the key in a file or in MORVANE_SIGN_KEY" ;;
  esac
  [ -f "$value" ] || die "$option: no such file (it takes a file's name)"
  printf '%s' "$value"
}
while (($#)); do
  case "$1" in
    --pfx) pfx="$(file_option "$1" "${2-}")"; shift 2 ;;
    --cert) cert="$(file_option "$1" "${2-}")"; shift 2 ;;
    --key) key="$(file_option "$1" "${2-}")"; shift 2 ;;
    --password-file) password_file="$(file_option "$1" "${2-}")"; shift 2 ;;
    --timestamp) timestamp="${2-}"; [ -n "$timestamp" ] || die "--timestamp needs a URL"; shift 2 ;;
    --verify-ca) verify_ca="$(file_option "$1" "${2-}")"; shift 2 ;;
    --out-dir) out_dir="${2-}"; [ -n "$out_dir" ] || die "--out-dir needs a folder"; shift 2 ;;
    --password | --password=* | --pass | --pass=* | --key=* | --pfx-password*)
      die "refusing a password or key on the command line (every user sees it in ps): use --password-file FILE or MORVANE_SIGN_PASSWORD, and --key FILE or MORVANE_SIGN_KEY" ;;
    -*) die "unknown option ${1%%=*}" ;;
    *) programs+=("$1"); shift ;;
  esac
done

if [ -z "$key" ] && [ -n "${MORVANE_SIGN_KEY:-}" ]; then key="env"; fi
if [ -n "$pfx" ]; then
  [ -z "$cert" ] && [ -z "$key" ] || die "give either --pfx or --cert with --key, not both"
else
  [ -n "$cert" ] && [ -n "$key" ] || die "give --pfx FILE, or --cert FILE with --key FILE (or MORVANE_SIGN_KEY)"
fi
[ -n "$out_dir" ] || die "--out-dir is required"
((${#programs[@]})) || die "no program to sign"
command -v osslsigncode >/dev/null || die "osslsigncode is missing (scripts/install-deps.sh installs it)"

# The secrets osslsigncode reads from files live here, readable by us alone.
secrets="$(umask 077 && mktemp -d "${TMPDIR:-/tmp}/morvane-sign.XXXXXX")"
trap 'rm -rf "$secrets"' EXIT
if [ "$key" = env ]; then
  key="$secrets/key.pem"
  (umask 077 && printf '%s\n' "$MORVANE_SIGN_KEY" >"$key")
fi
password_args=()
if [ -n "$password_file" ]; then
  password_args=(-readpass "$password_file")
elif [ -n "${MORVANE_SIGN_PASSWORD:-}" ]; then
  (umask 077 && printf '%s' "$MORVANE_SIGN_PASSWORD" >"$secrets/password")
  password_args=(-readpass "$secrets/password")
fi
if [ -n "$pfx" ]; then
  identity=(-pkcs12 "$pfx")
else
  identity=(-certs "$cert" -key "$key")
fi
timestamp_args=()
if [ -n "$timestamp" ]; then timestamp_args=(-ts "$timestamp"); fi

mkdir -p "$out_dir"
for program in "${programs[@]}"; do
  [ -f "$program" ] || die "no such program: $program"
  out="$out_dir/$(basename "$program")"
  [ "$(realpath -m "$out")" != "$(realpath "$program")" ] || die "$out would overwrite the program it signs"
  rm -f "$out"
  # osslsigncode's own messages name files, never the password; its output
  # is kept back unless it fails.
  if ! osslsigncode sign "${identity[@]}" "${password_args[@]}" "${timestamp_args[@]}" -h sha256 \
        -n "MorvaneRO" -in "$program" -out "$out" >"$secrets/log" 2>&1; then
    cat "$secrets/log" >&2
    rm -f "$out"
    die "could not sign $program"
  fi
  if [ -n "$verify_ca" ]; then
    if ! osslsigncode verify -CAfile "$verify_ca" -in "$out" >"$secrets/log" 2>&1; then
      cat "$secrets/log" >&2
      rm -f "$out"
      die "the signature of $out does not verify against $verify_ca"
    fi
    echo "signed and verified against $verify_ca: $out"
  elif osslsigncode verify -in "$out" >/dev/null 2>&1; then
    echo "signed and verified against the system's CA store: $out"
  else
    # Debian's store lacks some roots that Windows trusts for code signing.
    echo "signed: $out (it does not verify against this machine's CA store: check it on Windows," \
      "or give --verify-ca with your CA's root)"
  fi
done
