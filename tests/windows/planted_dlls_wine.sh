#!/usr/bin/env bash
# DLLs planted in the game folder must not run inside the programs. As an
# attacker who can write to the game folder would, this puts a DLL whose
# DllMain leaves a marker beside each program under the name of every system
# DLL the programs may load that is not a KnownDLL (windows.cmake's
# delay-load list, plus any such DLL a program still imports the ordinary
# way), and one beside the launcher's copy of the WebView2 loader under the
# loader's own imports. Wine is told to take those DLLs native-first
# (WINEDLLOVERRIDES "=n,b"), which is the order Windows searches for a DLL
# that is not a KnownDLL. Then:
#   morvane-patch.exe check, against a loopback server with a signed patch
#     list (WinHTTP fetches it, bcrypt checks the signature), must succeed;
#   morvane-launcher.exe, without a WebView2 runtime and without a display,
#     gets as far as its message box (it loads the WebView2 loader first);
# and no marker may appear. Each program must also import only KnownDLLs the
# ordinary way.
#
#   planted_dlls_wine.sh WINE_RUN WINESERVER PLANTED_DLL "NAME..." MORVANE_PATCH_EXE [MORVANE_LAUNCHER_EXE]
set -euo pipefail
wine_run="$1"
wineserver="$2"
planted="$3"
read -r -a delay_names <<<"$4"
patch_exe="$5"
launcher_exe="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/wine_support.sh"

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows
# 10 and 11: always loaded from the system folder, whatever lies beside a
# program.
known_dlls=" advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt "
known_dlls+=" normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 "
# What the WebView2 loader imports besides KnownDLLs.
loader_imports=(version)

work="$(mktemp -d)"
server_pid=""
loader_folder=""
cleanup() {
  stop_server
  # The loader's folder belongs to the build's Wine prefix: leave only the
  # launcher's own files there.
  if [ -n "$loader_folder" ]; then
    for name in "${loader_imports[@]}"; do rm -f "$loader_folder/$name.dll" "$loader_folder/$name.dll.ran"; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

problems=()

# The non-Known DLLs a program imports the ordinary way, by their spelling.
static_non_known() {
  local dll
  for dll in $(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'); do
    local base="${dll,,}"
    base="${base%.dll}"
    [[ "$known_dlls" == *" $base "* ]] || echo "$dll"
  done
}

# Plants the marker DLL in FOLDER under each NAME (without .dll).
plant() {
  local folder="$1"
  shift
  local name
  for name in "$@"; do cp "$planted" "$folder/$name.dll"; done
}

overrides_for() {
  local IFS=,
  echo "$*=n,b"
}

# Which planted copies ran under FOLDER (one name per line).
ran_in() {
  find "$1" -maxdepth 1 -name '*.ran' -printf '%f\n' | sed 's/\.ran$//' | sort
}

prepare() {
  local program="$1" exe="$2"
  local folder="$work/$program"
  mkdir -p "$folder"
  cp "$exe" "$folder/$(basename "$exe")"
  local names=("${delay_names[@]}")
  local dll
  for dll in $(static_non_known "$exe"); do
    problems+=("$(basename "$exe") imports $dll the ordinary way, so Windows looks for it beside the program first")
    names+=("${dll%.*}")
  done
  plant "$folder" "${names[@]}"
  printf '%s\n' "${names[@]}" | sort -fu >"$folder.names"
}

# morvane-patch.exe check against a signed, empty patch list.
prepare patch "$patch_exe"
mkdir -p "$work/server/patcher" "$work/game"
printf '{"patches":[]}\n' >"$work/server/patcher/manifest.json"
openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2>/dev/null
public_key="$(openssl ec -in "$work/key.pem" -pubout -outform DER 2>/dev/null | base64 -w0)"
openssl dgst -sha256 -sign "$work/key.pem" -out "$work/server/patcher/manifest.json.sig" \
  "$work/server/patcher/manifest.json"
port="$(free_port)"
printf '{"manifest_url": "http://127.0.0.1:%s/patcher/manifest.json", "game_dir": "%s"}\n' \
  "$port" "$(windows_path "$work/game" | sed 's/\\/\\\\/g')" >"$work/patch/launcher.json"
start_server "$work/server" "$port"
status=0
MORVANE_WINEDLLOVERRIDES="$(overrides_for $(cat "$work/patch.names"))" \
  "$wine_run" "$work/patch/$(basename "$patch_exe")" check --dir "$(windows_path "$work/patch")" \
  --public-key "$public_key" >"$work/patch.out" 2>&1 || status=$?
stop_server
sed 's/^/  morvane-patch: /' "$work/patch.out"
[ "$status" = 0 ] && grep -q '^Up to date' "$work/patch.out" ||
  problems+=("morvane-patch.exe check did not succeed (status $status)")
planted_count=$(wc -l <"$work/patch.names")
ran="$(ran_in "$work/patch")"
ran_count=$(grep -c . <<<"$ran" || true)
echo "morvane-patch.exe: $ran_count of $planted_count planted DLLs ran${ran:+: $(tr '\n' ' ' <<<"$ran")}"
[ "$ran_count" = 0 ] || problems+=("planted DLLs ran inside morvane-patch.exe: $(tr '\n' ' ' <<<"$ran")")

if [ -n "$launcher_exe" ]; then
  prepare launcher "$launcher_exe"
  # The loader's copy lives in the prefix's local application data.
  local_app_data="$(dirname "$wine_run")/wine-prefix/drive_c/users/$(id -un)/AppData/Local"
  loader_folder="$local_app_data/MorvaneRO"
  mkdir -p "$loader_folder"
  plant "$loader_folder" "${loader_imports[@]}"
  # No display: the message box cannot open and the launcher ends at once.
  # Wine's desktop process draws on the display of the program that started
  # the prefix's session, so a session started with one ends first.
  WINEPREFIX="$(dirname "$wine_run")/wine-prefix" "$wineserver" --wait 2>/dev/null || true
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY \
    MORVANE_WINEDLLOVERRIDES="$(overrides_for $(cat "$work/launcher.names") "${loader_imports[@]}")" \
    timeout 120 "$wine_run" "$work/launcher/$(basename "$launcher_exe")" >"$work/launcher.out" 2>&1 || status=$?
  sed 's/^/  morvane-launcher: /' "$work/launcher.out"
  # Status 1 after the message box; anything else means it stopped earlier
  # (or never ended), and then the planted DLLs were not tried.
  [ "$status" = 1 ] || problems+=("morvane-launcher.exe ended with status $status, not 1 after its message box")
  planted_count=$(($(wc -l <"$work/launcher.names") + ${#loader_imports[@]}))
  ran="$( (ran_in "$work/launcher"; ran_in "$loader_folder" | sed 's/^/loader folder: /') )"
  ran_count=$(grep -c . <<<"$ran" || true)
  echo "morvane-launcher.exe: $ran_count of $planted_count planted DLLs ran${ran:+: $(tr '\n' ' ' <<<"$ran")}"
  [ "$ran_count" = 0 ] || problems+=("planted DLLs ran inside morvane-launcher.exe: $(tr '\n' ' ' <<<"$ran")")
fi

if [ "${#problems[@]}" != 0 ]; then
  printf 'FAIL: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "no planted DLL ran"
