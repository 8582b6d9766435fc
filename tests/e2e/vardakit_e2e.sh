#!/usr/bin/env bash
# The whole profile tool from the outside: links, documents, a subscription
# from a local server and transfer strings go into a store; bundles, QR codes
# and documents come out and are checked with unzip, zipinfo and zbarimg;
# keelway settings files are read back by Python's TOML reader and by the
# router client's catalog.
set -euo pipefail

BIN=${VARDA_BIN_DIR:?VARDA_BIN_DIR is not set}
SRC=${VARDA_SOURCE_DIR:?VARDA_SOURCE_DIR is not set}
V=$BIN/vardakit
for tool in unzip zipinfo zbarimg python3 base64 cmp; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
done

T=$(mktemp -d)
SERVER_PID=
cleanup() {
    if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
    rm -rf "$T"
}
trap 'rc=$?; cleanup; exit $rc' EXIT
S=$T/store

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [ "$1" == "$2" ] || fail "$3: got [$1], want [$2]"; }
# expect_error MESSAGE CMD... : the command fails with exactly MESSAGE and prints nothing.
expect_error() {
    local want=$1; shift
    local out err
    if out=$("$@" 2>"$T/err"); then fail "succeeded: $*"; fi
    err=$(cat "$T/err")
    expect_eq "$out" "" "standard output of failing $*"
    expect_eq "$err" "$want" "message of $*"
}
# ids KIND-PATTERN STORE: ids of the manifest, in order, whose kind matches.
ids() { python3 -c '
import json, re, sys
for e in json.load(open(sys.argv[2] + "/profiles.json"))["profiles"]:
    if re.fullmatch(sys.argv[1], e["kind"]): print(e["id"])' "$1" "$2"; }
# kinds STORE: "id kind" lines.
kinds() { python3 -c '
import json, sys
for e in json.load(open(sys.argv[1] + "/profiles.json"))["profiles"]: print(e["id"], e["kind"])' "$1"; }
qr_text() { "$V" qr "$1" "$2" | base64 -d | zbarimg --raw -q - 2>/dev/null; }

LINKS='# links
trojan://pw@t.example:443#Trojan
ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.2:8388#SS
vless://2b3c4d5e-1111-2222-3333-444455556666@x.example:443?type=xhttp&security=tls&path=%2Fx#XHTTP'

echo "== links and documents"
expect_eq "$(printf '%s\n' "$LINKS" | "$V" add "$S")" 3 "first add of three links"
expect_eq "$(printf '%s\n' "$LINKS" | "$V" add "$S")" 0 "the same links again"
DOC='{"outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]}}],"remarks":"Document"}'
expect_eq "$(printf '%s' "$DOC" | "$V" add "$S")" 1 "a document"
expect_eq "$(stat -c %a "$S")" 700 "store mode"
expect_eq "$(stat -c %a "$S/profiles.json")" 600 "manifest mode"

echo "== transfer strings"
KOVEX=$'[Interface]\nPrivateKey = a\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = b\nEndpoint = 192.0.2.1:51820\n'
TRANSFER=$(KOVEX="$KOVEX" python3 -c '
import base64, json, os, zlib
rec = json.dumps({"k": "kovex", "n": "Ковекс", "c": os.environ["KOVEX"]}, separators=(",", ":"), ensure_ascii=False)
print("varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("="))')
expect_eq "$(printf '%s\n' "$TRANSFER" | "$V" add "$S")" 1 "a transfer string"
expect_eq "$(printf '%s\n' "$TRANSFER" | "$V" add "$S")" 0 "the transfer string again"
NATIVE=$(ids kovex "$S")
[[ $NATIVE == qr-* ]] || fail "native id $NATIVE"
cmp -s <(printf '%s' "$KOVEX") "$S/$NATIVE.conf" || fail "kovex file differs"

echo "== keelway settings as the tunnel client and the router client read them"
# Settings with strings that a careless writer would end early or split, and
# the server in both address forms; the router client's catalog must name it.
KW=$T/keelway
mkdir -p "$KW"
python3 - "$KW" <<'PY'
import base64, json, sys, zlib
d = sys.argv[1]
hostile = "it's '''x''' \"\"\" \\ \\n\n\r\ttab \x01\x1f\x7f é\u2028🚀"
for n, first in (("v6", "[2001:DB8::5]:443"), ("name", "VPN.Example.COM.:8443")):
    c = ('loglevel = "info"\nvpn_mode = "general"\n[endpoint]\n'
         "addresses = [" + json.dumps(first) + ', "198.51.100.1:443"]\n'
         "name = '''" + "it's \"quoted\" \\ '' end'''\n"
         "password = " + json.dumps(hostile, ensure_ascii=False).replace("\x7f", "\\u007f") + "\n"
         'certificate = """\n-----BEGIN CERTIFICATE-----\nAAAA\'\'\'\n-----END CERTIFICATE-----\n"""\n'
         '[listener.tun]\nbound_if = "en0"\n')
    open(d + "/" + n + ".given", "w").write(c)
    rec = json.dumps({"k": "keelway", "n": n, "c": c}, separators=(",", ":"), ensure_ascii=False)
    open(d + "/" + n + ".transfer", "w").write(
        "varda-profile:1:" + base64.urlsafe_b64encode(zlib.compress(rec.encode())).decode().rstrip("="))
PY
for n in v6 name; do
    expect_eq "$("$V" add "$KW/store" <"$KW/$n.transfer")" 1 "keelway transfer string $n"
done
while read -r id kind; do
    [ "$kind" == keelway ] || fail "kind $kind"
    # The tunnel client's settings as Python's TOML reader sees them: the data given, the listener replaced.
    python3 - "$KW" "$KW/store/$id.toml" <<'PY' || fail "settings file $id"
import sys, tomllib
written = tomllib.load(open(sys.argv[2], "rb"))
port = written["listener"]["socks"]["address"].rsplit(":", 1)[1]
for n in ("v6", "name"):
    given = tomllib.load(open(sys.argv[1] + "/" + n + ".given", "rb"))
    given["listener"] = {"socks": {"address": "127.0.0.1:" + port}}
    if given == written:
        sys.exit(0)
sys.exit("no given settings match " + sys.argv[2])
PY
done < <(kinds "$KW/store")
CATALOG=$("$BIN/varda-client" -list-profiles -config "$KW/store/profiles.json") || fail "varda-client -list-profiles"
expect_eq "$(python3 -c '
import json, sys
print(" ".join(e["name"] + "=" + e.get("endpoint", "") for e in json.loads(sys.argv[1])))' "$CATALOG")" \
    "v6=2001:db8::5 name=vpn.example.com" "router client catalog hosts of keelway profiles"

echo "== subscriptions from a local server"
mkdir -p "$T/www"
printf '%s\n' 'trojan://sub@s1.example:443#Sub1' 'trojan://sub@s2.example:443#Sub2' >"$T/www/list"
printf '%s\n' 'trojan://hid@h1.example:443#Hidden' | base64 -w0 >"$T/www/hidden"
# The claim is made for this script's pid: the python3 that makes it ends at once.
PORT=$(python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import harness; print(harness.free_port(owner=int(sys.argv[2])))' "$SRC/tests/support" $$)
python3 "$SRC/vardakit/tests/subscription_server.py" --port "$PORT" --root "$T/www" --log "$T/log" >"$T/server.out" &
SERVER_PID=$!
for _ in $(seq 400); do grep -q ready "$T/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$T/server.out" || fail "subscription server did not start: $(cat "$T/server.out")"
SUB='{"url":"http://127.0.0.1:'$PORT'/list","allowInsecure":true,"name":"Local"}'
expect_eq "$(printf '%s' "$SUB" | "$V" subscribe "$S")" 2 "subscribe"
HID='{"url":"http://127.0.0.1:'$PORT'/hidden","allowInsecure":true,"hidden":true}'
expect_eq "$(printf '%s' "$HID" | "$V" subscribe "$S")" 1 "hidden subscription"
HIDDEN=$(python3 -c '
import json, sys
print([e["id"] for e in json.load(open(sys.argv[1] + "/profiles.json"))["profiles"] if e.get("hidden")][0])' "$S")
# A refresh in which one profile vanished drops it and its file.
printf '%s\n' 'trojan://sub@s1.example:443#Sub1' >"$T/www/list"
GONE=$(ids trojan "$S" | sed -n 3p)
expect_eq "$(printf '%s' "$SUB" | "$V" subscribe "$S")" 1 "refresh"
[ ! -e "$S/$GONE.json" ] || fail "vanished profile's file is still there"
expect_eq "$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["profiles"]))' "$S/profiles.json")" 7 "profiles after refresh"

echo "== copy-json"
kinds "$S" >"$T/kinds"
while read -r id kind; do
    if [ "$id" == "$HIDDEN" ]; then
        expect_error "Экспорт этого профиля скрыт" "$V" copy-json "$S" "$id"
    elif [ "$kind" == kovex ]; then
        expect_error "Для этого движка используется другой формат конфигурации" "$V" copy-json "$S" "$id"
    else
        "$V" copy-json "$S" "$id" >"$T/copy"
        cmp -s "$T/copy" "$S/$id.json" || fail "copy-json of $id differs from the stored file"
    fi
done <"$T/kinds"

echo "== QR codes"
VISIBLE=$(ids '.*' "$S" | grep -v "^$HIDDEN\$")
for id in $VISIBLE; do
    text=$(qr_text "$S" "$id")
    [ -n "$text" ] || fail "QR of $id did not decode"
    "$V" qr "$S" "$id" | base64 -d >"$T/q.png"
    # Two colours, 6 pixels per module, a quiet zone of 4 modules: side = 6 x modules + 48,
    # with modules = 17 + 4 x version.
    python3 -c '
import struct, sys
png = open(sys.argv[1], "rb").read()
assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR", "not a PNG"
w, h, depth, colour = struct.unpack(">IIBB", png[16:26])
assert w == h and depth == 1 and colour == 0, (w, h, depth, colour)
modules, rest = divmod(w - 48, 6)
assert rest == 0 and (modules - 17) % 4 == 0 and 21 <= modules <= 177, w' "$T/q.png" || fail "QR image of $id"
    # A QR text read back into a fresh store brings the profile again.
    expect_eq "$(printf '%s' "$text" | "$V" add "$T/fromqr")" 1 "import of the QR text of $id"
done
expect_eq "$(qr_text "$S" "$NATIVE" | cut -c1-16)" "varda-profile:1:" "native QR carries a transfer string"
[ "$(ids kovex "$T/fromqr")" == "$NATIVE" ] || fail "QR round trip changed the native id"
expect_error "Экспорт этого профиля скрыт" "$V" qr "$S" "$HIDDEN"

echo "== export"
# shellcheck disable=SC2086
"$V" export "$S" "$T/bundle.zip" $VISIBLE
expect_eq "$(stat -c %a "$T/bundle.zip")" 600 "bundle mode"
unzip -tq "$T/bundle.zip" >/dev/null || fail "unzip -t"
want=$(printf 'profiles.json\n'; while read -r id kind; do
    [ "$id" == "$HIDDEN" ] && continue
    case $kind in kovex) echo "$id.conf" ;; *) echo "$id.json" ;; esac
done <"$T/kinds")
expect_eq "$(zipinfo -1 "$T/bundle.zip")" "$want" "bundle entries"
[ "$(zipinfo -v "$T/bundle.zip" | grep -c 'compression method: *deflated')" -eq "$(echo "$want" | wc -l)" ] ||
    fail "every entry deflated"
! zipinfo -v "$T/bundle.zip" | grep -q 'length of extra field: *[1-9]' || fail "no extra fields"
for f in $(zipinfo -1 "$T/bundle.zip" | tail -n +2); do
    cmp -s <(unzip -p "$T/bundle.zip" "$f") "$S/$f" || fail "bundle entry $f differs"
done
unzip -p "$T/bundle.zip" profiles.json | python3 -c '
import json, sys
for e in json.load(sys.stdin)["profiles"]:
    assert not set(e) & {"source", "subscriptionID", "subscriptionName", "hidden"}, e' || fail "bundle manifest"
echo keep >"$T/exists.zip"
expect_error "Ошибка хранилища профилей" "$V" export "$S" "$T/exists.zip" "$NATIVE"
expect_eq "$(cat "$T/exists.zip")" keep "existing file untouched"
expect_error "Экспорт этого профиля скрыт" "$V" export "$S" "$T/hidden.zip" "$HIDDEN"
[ ! -e "$T/hidden.zip" ] || fail "refused export left a file"

echo "== preserve"
"$V" preserve "$S" "$T/moved"
expect_eq "$(ids '.*' "$T/moved" | sort)" "$(ids '.*' "$S" | sort)" "preserved ids"
python3 -c '
import json, sys
old = {e["id"]: e for e in json.load(open(sys.argv[1] + "/profiles.json"))["profiles"]}
new = {e["id"]: e for e in json.load(open(sys.argv[2] + "/profiles.json"))["profiles"]}
carried = 0
for i, e in old.items():
    for m in ("source", "subscriptionID", "subscriptionName", "hidden"):
        assert new[i].get(m) == e.get(m), (i, m)
    carried += "source" in e
assert carried == 2, carried' "$S" "$T/moved" || fail "subscription members not carried"

echo "== delete"
# sed reads the whole list: head would end the pipe under python's later prints.
FIRST=$(ids '.*' "$S" | sed -n 1p)
expect_error "Список профилей изменился" "$V" delete "$S" "$FIRST" own-ffffffffffffffffffff
"$V" delete "$S" "$FIRST" "$HIDDEN" "$NATIVE"
! ids '.*' "$S" | grep -q -e "$FIRST" -e "$HIDDEN" -e "$NATIVE" || fail "deleted profile still listed"
for f in "$FIRST.json" "$HIDDEN.json" "$NATIVE.conf"; do [ ! -e "$S/$f" ] || fail "$f still there"; done
expect_error "Неверная команда" "$V" export "$S" "$T/x.zip"
expect_error "Недопустимый профиль" "$V" delete "$S" profiles

echo "vardakit end to end: all checks passed"
