#!/bin/sh
# Fails when any given program would load OpenSSL 3 beside BoringSSL.
status=0
for f in "$@"; do
  out=$(ldd "$f") || { echo "ldd failed on $f"; status=1; continue; }
  if echo "$out" | grep -Eq 'lib(ssl|crypto)\.so\.3'; then
    echo "$f loads OpenSSL 3:"; echo "$out" | grep -E 'lib(ssl|crypto)\.so\.3'; status=1
  fi
  # A program may need only BoringSSL's libcrypto (digests, cleansing) and not its libssl.
  echo "$out" | grep -Eq 'android/lib(ssl|crypto)\.so' || { echo "$f does not load BoringSSL"; status=1; }
done
echo "checked $# programs"
exit $status
