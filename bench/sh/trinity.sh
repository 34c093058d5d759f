# trinity - the bulk import of a customers file of BENCH_TRINITY_ROWS new
#         customers (default 100000; 1000000 for the large file, whose rows
#         are shorter to stay within the body limit) that link
#         nothing, with the service's RSS before, peak and after, POSTed to
#         "/file-importer/trinity/import"; rows/s from the request to the
#         answer, side by side with loading the same rows into a fresh copy
#         of customers with LOAD DATA LOCAL INFILE through the mariadb
#         client. Uses a database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_trinity() {
  local sport="${BENCH_PORT:-18110}" rows="${BENCH_TRINITY_ROWS:-100000}"
  local dbname="${VANTU_DB_NAME}_bench_trinity" token="bench-trinity-token"
  local csv="$WORK/customers.csv"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD');
    INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'AC', 0, 7)"
  python3 - "$rows" >"$csv" <<'PY'
import sys
rows = int(sys.argv[1])
out = ["contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,"
       "locname,serialnum"]
# Large files get short rows, to stay within the 64 MiB body limit.
short = rows > 400000
for i in range(1, rows + 1):
    if short:
        out.append(f"K{i},G F,5,,5,,e@x,,,,,,unassigned,unassigned")
        continue
    out.append(f"K{i:07d},Given{i} Middle Family{i},555{i:07d},,555{i:07d},,c{i}@example.org,"
               f"{i} Main Street,,Town,ST,{i % 100000:05d},unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/trinity.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/trinity.toml" 2>"$WORK/service-trinity.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== customers import: $rows new customers without links ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code before
  before="$(rss_kb "$spid" VmRSS)"
  rss_reset "$spid"
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/trinity.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=customers")"
  t1="$(now_ns)"
  echo "answer $code, $(wc -c <"$WORK/trinity.answer") bytes: $(head -c 120 "$WORK/trinity.answer")..."
  rss_report "$spid" "$before"
  echo "file $(( $(stat -c %s "$csv") / 1048576 )) MB: peak at most 3x the file is $(( 3 * $(stat -c %s "$csv") / 1048576 )) MB above the RSS before"
  [ "$code" = 200 ] || { tail -n 5 "$WORK/service-trinity.log" >&2; return 1; }
  local stored
  stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM customers")"

  sql "$dbname" -e "DROP TABLE IF EXISTS customers_load; CREATE TABLE customers_load LIKE customers"
  local l0 l1
  l0="$(now_ns)"
  sql --local-infile=1 "$dbname" -e "LOAD DATA LOCAL INFILE '$csv' INTO TABLE customers_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (contract, name, phone1, phone2, sms1, sms2, email1, address1, address2, city, state,
     postalcode, @locname, @serial)
    SET portal = 'bench', account = CONCAT('AC', SUBSTR(contract, 2)), passwd = '',
        lastname = SUBSTRING_INDEX(name, ' ', -1),
        firstname = LEFT(name, CHAR_LENGTH(name) - CHAR_LENGTH(SUBSTRING_INDEX(name, ' ', -1)) - 1),
        created = NOW()"
  l1="$(now_ns)"
  local loaded
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM customers_load")"
  awk -v n="$stored" -v a="$((t1 - t0))" -v b="$((l1 - l0))" -v l="$loaded" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d customers stored in %.3f s = %.0f rows/s\n", n, a / 1e9, ra
    printf "LOAD DATA: %d rows loaded in %.3f s = %.0f rows/s\n", l, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate (budget: at least 25%%)\n", 100 * ra / rb
  }'
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}
