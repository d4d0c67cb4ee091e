#!/usr/bin/env bash
# Sign copies of the images with a db key of your own: OUTDIR/<image's own
# name>, each written under a temporary name and renamed only once sbsign has
# finished, so that a failure leaves no half-written file. The images
# themselves are not touched.
#   usage: tools/sign-images.sh KEY CERT OUTDIR IMAGE.efi...
set -euo pipefail

usage() {
	echo "usage: $0 KEY CERT OUTDIR IMAGE.efi..." >&2
	echo "  e.g. make sign KEY=db.key CERT=db.crt" >&2
	exit 64
}
[ $# -ge 4 ] || usage
key=$1 cert=$2 out=$3
shift 3
[ -n "$key" ] && [ -n "$cert" ] || { echo "sign: give the db key and its certificate: make sign KEY=db.key CERT=db.crt" >&2; exit 64; }
for file in "$key" "$cert"; do
	[ -f "$file" ] && [ -r "$file" ] || { echo "sign: cannot read $file" >&2; exit 66; }
done
# Checked before anything is signed: sbsign would sign with a key its
# certificate does not name, and firmware would refuse every copy.
cert_key=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) ||
	{ echo "sign: $cert is not a PEM X.509 certificate" >&2; exit 65; }
key_key=$(openssl pkey -in "$key" -pubout 2>/dev/null) ||
	{ echo "sign: $key is not a PEM private key (or it needs a passphrase)" >&2; exit 65; }
[ "$cert_key" = "$key_key" ] ||
	{ echo "sign: $key is not the key of $cert: their public keys differ" >&2; exit 65; }

mkdir -p "$out"
tmp=
trap 'rm -f "$tmp"' EXIT
for image in "$@"; do
	target=$out/$(basename "$image")
	tmp=$(mktemp "$target.XXXXXX")
	if ! log=$(sbsign --key "$key" --cert "$cert" --output "$tmp" "$image" 2>&1); then
		echo "sign: sbsign failed on $image:" >&2
		echo "$log" >&2
		exit 1
	fi
	chmod 644 "$tmp"
	mv "$tmp" "$target"
	tmp=
	echo "  SIGN    $target"
done
