# toml_value FILE TABLE KEY: the value of KEY at the top level (TABLE "", the
# lines before the first table) or in TABLE ("[database.master]") of FILE,
# unquoted, with a trailing comment dropped. Sourced by scripts/local_config.sh
# and its test.
toml_value() {
  awk -v want="$2" -v key="$3" '
    /^[ \t]*\[/ { t = $0; sub(/[ \t]*(#.*)?$/, "", t); sub(/^[ \t]*/, "", t) }
    t == want && $0 ~ "^" key "[ \t]*=" {
      v = $0; sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t]*#.*$/, "", v); gsub(/"/, "", v); print v; exit
    }' "$1"
}
