#!/usr/bin/env bash
# The synthetic camera's H.264 stream read by an independent decoder: ffprobe names it H.264
# 320×240, ffmpeg decodes every frame, and the decoded pictures keep the gradient and the
# rising counter. Skips (77) without ffmpeg and ffprobe.
set -euo pipefail
tool=${1:?camera tool}
for p in ffmpeg ffprobe; do
  command -v "$p" >/dev/null || { echo "skip: $p is not installed"; exit 77; }
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
frames=60
VQ_CAMERA_FAKE=2 "$tool" write "$dir/cam.h264" "$frames"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height \
  -of csv=p=0 "$dir/cam.h264")
echo "ffprobe: $probe"
[[ $probe == "h264,320,240" ]] || { echo "ffprobe says $probe"; exit 1; }
ffmpeg -v error -xerror -f h264 -i "$dir/cam.h264" -f rawvideo -pix_fmt yuv420p "$dir/cam.yuv" \
  2>"$dir/ffmpeg.err"
if [[ -s $dir/ffmpeg.err ]]; then cat "$dir/ffmpeg.err"; exit 1; fi
"$tool" check "$dir/cam.yuv" "$frames"
