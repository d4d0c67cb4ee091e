#!/usr/bin/env bash
# Sign copies of the images with a db key of your own, PEM or DER, into
# OUTDIR/<image's own name>, or with --from DIR into OUTDIR/<its path under
# DIR> (make sign: build/nx/x.efi to build/signed/nx/x.efi). Every copy is
# signed into a folder of its own inside OUTDIR first and moved into place
# only once all are signed and verify with the certificate: a failure leaves
# OUTDIR as it was, never a mix of copies signed by two keys. The images
# themselves are not touched.
# With --check, verify copies against a certificate (make disk SIGNED=1).
# --then LINE replaces the last line, what to do with the copies ("" for none).
#   usage: tools/sign-images.sh [--from DIR] [--then LINE] KEY CERT OUTDIR IMAGE.efi...
#          tools/sign-images.sh --check CERT COPY.efi...
set -euo pipefail

usage() {
	echo "usage: $0 [--from DIR] [--then LINE] KEY CERT OUTDIR IMAGE.efi... | --check CERT COPY.efi..." >&2
	echo "  e.g. make sign KEY=db.key CERT=db.crt" >&2
	exit 64
}

# The form openssl reads $2 in, as a certificate (x509) or a private key
# (pkey); nothing when it reads neither. Asked explicitly, since OpenSSL 3
# guesses the form and would otherwise take a DER file for the PEM one.
form_of() {
	local kind=$1 file=$2 form
	for form in PEM DER; do
		if openssl "$kind" -inform "$form" -in "$file" -noout </dev/null >/dev/null 2>&1; then
			echo "$form"
			return
		fi
	done
}

readable() {
	[ -f "$2" ] && [ -r "$2" ] || { echo "$1: cannot read $2" >&2; exit 66; }
}

certificate_form() {
	cert_form=$(form_of x509 "$cert")
	[ -n "$cert_form" ] ||
		{ echo "$1: $cert is not an X.509 certificate, PEM or DER (openssl x509 cannot read it)" >&2; exit 65; }
}

if [ "${1-}" = --check ]; then
	[ $# -ge 3 ] || usage
	cert=$2
	shift 2
	[ -n "$cert" ] ||
		{ echo "disk: SIGNED=1 checks each signed copy against its certificate: make disk SIGNED=1 CERT=db.crt" >&2; exit 64; }
	readable disk "$cert"
	certificate_form disk
	bad=()
	for copy in "$@"; do
		sbverify --cert <(openssl x509 -inform "$cert_form" -in "$cert") "$copy" >/dev/null 2>&1 || bad+=("$copy")
	done
	[ ${#bad[@]} -eq 0 ] || {
		which="${bad[0]} is" them=it
		[ ${#bad[@]} -eq 1 ] || which="${bad[0]} and $((${#bad[@]} - 1)) more are" them=them
		echo "disk: $which not signed by the key of $cert: make sign KEY=... CERT=$(printf %q "$cert") signs $them again" >&2
		exit 65
	}
	exit 0
fi

from=
if [ "${1-}" = --from ]; then
	[ $# -ge 2 ] || usage
	from=${2%/}
	shift 2
fi
then_line=default
if [ "${1-}" = --then ]; then
	[ $# -ge 2 ] || usage
	then_line=$2
	shift 2
fi
[ $# -ge 4 ] || usage
key=$1 cert=$2 out=$3
shift 3
# Each image's copy, names[i] for the i-th image: its path under OUTDIR;
# two images never share one.
images=("$@")
names=()
for image in "${images[@]}"; do
	if [ -n "$from" ]; then
		case $image in "$from"/*) name=${image#"$from"/} ;; *) echo "sign: $image is not under $from" >&2; exit 64 ;; esac
	else
		name=$(basename "$image")
	fi
	for earlier in "${names[@]}"; do
		[ "$earlier" != "$name" ] || { echo "sign: two images would be signed to one copy, $out/$name" >&2; exit 64; }
	done
	names+=("$name")
done
[ -n "$key" ] && [ -n "$cert" ] || { echo "sign: give the db key and its certificate: make sign KEY=db.key CERT=db.crt" >&2; exit 64; }
readable sign "$key"
readable sign "$cert"
# Checked before anything is signed: sbsign would sign with a key its
# certificate does not name, and firmware would refuse every copy.
certificate_form sign
key_form=$(form_of pkey "$key")
[ -n "$key_form" ] ||
	{ echo "sign: $key is not a private key, PEM or DER (openssl pkey cannot read it; or it needs a passphrase)" >&2; exit 65; }
cert_key=$(openssl x509 -inform "$cert_form" -in "$cert" -noout -pubkey)
key_key=$(openssl pkey -inform "$key_form" -in "$key" -pubout)
[ "$cert_key" = "$key_key" ] ||
	{ echo "sign: $key is not the key of $cert: their public keys differ" >&2; exit 65; }

mkdir -p "$out"
stage=$(mktemp -d "$out/.signing.XXXXXX")
trap 'rm -rf "$stage"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# sbsign and sbverify read PEM only: the key and certificate reach them
# converted through a pipe, so that no copy of the key is written anywhere.
for i in "${!images[@]}"; do
	image=${images[$i]}
	copy=$stage/${names[$i]}
	mkdir -p "$(dirname "$copy")"
	if ! log=$(sbsign --key <(openssl pkey -inform "$key_form" -in "$key") \
		--cert <(openssl x509 -inform "$cert_form" -in "$cert") --output "$copy" "$image" 2>&1); then
		echo "sign: sbsign failed on $image, so no copy in $out was changed:" >&2
		echo "$log" | sed 's/^/  /' >&2
		exit 1
	fi
	sbverify --cert <(openssl x509 -inform "$cert_form" -in "$cert") "$copy" >/dev/null 2>&1 ||
		{ echo "sign: the copy of $image that sbsign wrote does not verify with $cert; no copy in $out was changed" >&2; exit 1; }
	chmod 644 "$copy"
done
for name in "${names[@]}"; do
	mkdir -p "$(dirname "$out/$name")"
	mv "$stage/$name" "$out/$name"
	echo "  SIGN    $out/$name"
done
subject=$(openssl x509 -inform "$cert_form" -in "$cert" -noout -subject -nameopt RFC2253)
echo "sign: $# copies in $out, signed with $key ($key_form key) and verified with $cert ($cert_form, ${subject#subject=})"
[ "$then_line" != default ] || then_line="make disk SIGNED=1 CERT=$(printf %q "$cert") writes the disk from them"
[ -z "$then_line" ] || echo "sign: $then_line"
