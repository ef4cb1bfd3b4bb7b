# Sourced by the fake macOS tools: appends this call's arguments (tab-separated, one call per line) to
# "{tool}.calls" beside the tool and, prefixed with the tool's name, to the shared "all.calls".
fake_name=$(basename "$0")
fake_dir=$(dirname "$0")
fake_line=$(printf '%s\t' "$@")
printf '%s\n' "$fake_line" >> "$0.calls"
printf '%s\t%s\n' "$fake_name" "$fake_line" >> "$fake_dir/all.calls"
# "{tool}.stdout" is printed and "{tool}.exit" gives the exit status, when present.
fake_exit() {
  [ -f "$0.stdout" ] && cat "$0.stdout"
  if [ -f "$0.exit" ]; then exit "$(cat "$0.exit")"; fi
  exit 0
}
