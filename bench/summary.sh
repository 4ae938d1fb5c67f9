# Sourced by the benchmark scripts. bench_summary adds one figure to the summary table that
# bench/run prints at the end (the file named by BENCH_SUMMARY; nothing when it is unset):
#   bench_summary <figure> <ours> <peer name> <peer value> <ratio> <"higher" or "lower">
# The last field says which way the ratio is better for us.
bench_summary() {
  [ -n "${BENCH_SUMMARY:-}" ] || return 0
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" >> "$BENCH_SUMMARY"
}
