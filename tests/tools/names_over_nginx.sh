#!/usr/bin/env bash
# Names with the characters an address gives a meaning of its own ("#", "%", "+", "&", ...),
# published by brannock-publish site and served by nginx: verify asks for every listed file as a
# launcher does, and each must arrive as listed (its length and MD5), with a 200.
#
# usage: names_over_nginx.sh <brannock-publish>
set -euo pipefail
publish=$1
# shellcheck source=bench/common.sh
source "$(dirname "$0")/../../bench/common.sh"

work=$(mktemp -d /tmp/brannock-test-names.XXXXXX)
trap 'nginx_stop; rm -rf "$work"' EXIT
# nginx's workers read the site as an unprivileged user.
chmod 755 "$work"

names=('a#b.pak' '50%.pak' '%41.pak' 'literal%20.pak' 'a+b.pak' 'x&y;z=1,2.pak' "it's (1) [2].pak"
       '资源/角色 #2.pak' 'tilde~.pak' 'at@dollar$!.pak')
release=$work/release
mkdir -p "$release/资源"
printf '3.6.0.1\n' > "$release/VERSION"
printf 'MZ client' > "$release/Tessel.exe"
for name in "${names[@]}"; do printf 'bytes of %s' "$name" > "$release/$name"; done
printf 'MZ installer' > "$work/marlInstall.exe"

"$publish" keygen "$work/release.key" "$work/release.pub" > /dev/null
"$publish" site "$release" --key "$work/release.key" -o "$work/site" --server http://a.example \
  --installer "$work/marlInstall.exe" > /dev/null
chmod -R a+rX "$work/site"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx_start "$work/nginx" "$port" "$work/site" "$work/access.log"
"$publish" verify "http://127.0.0.1:$port/pc-spread-version-update/files/3.6.0.1/" --key "$work/release.pub"

# Every name was asked for once and found.
for name in "${names[@]}"; do
  encoded=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="/-._~"))' "$name")
  if ! grep -qF " 200 /pc-spread-version-update/files/3.6.0.1/$encoded?" "$work/access.log"; then
    echo "not served: $name (asked as $encoded)" >&2
    cat "$work/access.log" >&2
    exit 1
  fi
done
echo "every name arrived"
