# Sourced by fuzz/run.sh and scripts/fuzz: the dictionary of each target
# (fuzz/dict/<name>.dict), for the formats that have keywords.
fuzz_dict() {
  case "$1" in
    config_fuzz | cve_fuzz | meta_fuzz) echo yaml ;;
    wire_fuzz) echo json ;;
    kmsg_fuzz) echo kmsg ;;
    extract_fuzz) echo tar ;;
    uevent_fuzz) echo uevent ;;
    facts_fuzz) echo facts ;;
    format_fuzz) echo format ;;
    http_fuzz) echo http ;;
    *) echo "" ;;
  esac
}

# The libFuzzer options for target $1 under the repository root $2: its
# dictionary, if any.
fuzz_dict_flag() {
  d=$(fuzz_dict "$1")
  if [ -n "$d" ]; then echo "-dict=$2/fuzz/dict/$d.dict"; fi
}
