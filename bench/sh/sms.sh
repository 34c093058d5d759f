# sms   - BENCH_SMS_MESSAGES queued SMS (default 2000) of 5 portals delivered by
#         the service's SMS pass through the Clickatell gateway against a
#         loopback stand-in that answers at once, beside the test gateway:
#         messages/s from the first pick-up to the last "SENT" and the share
#         of the pass cap of ten messages per portal per second
#         (bench_sms_delivery). Uses a database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_sms() {
  local n="${BENCH_SMS_MESSAGES:-2000}"
  local dbname="${VANTU_DB_NAME}_bench_sms"
  bench_db "$dbname"
  echo "== SMS delivery of $n messages of 5 portals =="
  ./build/release/bench/bench_sms_delivery "$VANTU_DB_SOCKET" "$dbname" "$n" 5 2>/dev/null
}
