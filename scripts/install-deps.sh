#!/usr/bin/env bash
# Installs the Debian packages the recorder and its tests need. Idempotent and silent when all is there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev qtbase5-private-dev libqt5network5
    libvlc-dev vlc-plugin-base trayer
    ffmpeg libavformat-dev libavcodec-dev libavutil-dev
    xvfb xauth fonts-ipafont-gothic libx11-6 libxtst6 openbox
    clang-14 libclang-rt-14-dev
    libbenchmark-dev
    libsqlite3-dev
    python3 openssl ca-certificates tzdata
    dbus-daemon desktop-file-utils appstream dpkg-dev
    imagemagick xdotool locales man-db
    python3-dbusmock
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "必要なパッケージがありません: ${missing[*]} (root で実行してください)" >&2
        exit 1
    fi
    echo "パッケージを導入します: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
