#!/bin/sh
# Chromium heeds only the last --disable-features switch: join them all into one.
features=
n=$#
for arg; do
  case $arg in
    --disable-features=*) features="$features${features:+,}${arg#--disable-features=}" ;;
    *) set -- "$@" "$arg" ;;
  esac
done
shift "$n"
exec "${TESSARY_CHROMIUM:-/usr/bin/chromium}" "$@" ${features:+"--disable-features=$features"}
