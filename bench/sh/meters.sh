# meters - the bulk import of a meters file of BENCH_METER_ROWS new meters
#         (default 100000; 1000000 for the large file) that link nothing,
#         each with an opening read, RSS as for trinity,
#         POSTed to "/file-importer/trinity/import"; rows/s from the request
#         to the answer, side by side with loading the same meters and
#         readings into fresh copies of meters and meterreads with LOAD DATA
#         LOCAL INFILE through the mariadb client (both statements in one
#         client run). Uses a database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_meters() {
  local sport="${BENCH_PORT:-18130}" rows="${BENCH_METER_ROWS:-100000}"
  local dbname="${VANTU_DB_NAME}_bench_meters" token="bench-meters-token"
  local csv="$WORK/meters.csv"
  bench_db "$dbname"
  sql "$dbname" -e "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bench', 'Bench', 'USD')"
  # Every fourth meter keeps units; readings of 0.125 kWh steps.
  python3 - "$rows" >"$csv" <<'PY'
import sys
rows = int(sys.argv[1])
out = ["serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,"
       "addactiveread,server,wallet,contract,locname"]
# Large files get short rows, to stay within the 64 MiB body limit.
short = rows > 400000
for i in range(1, rows + 1):
    wallet = "units" if i % 4 == 0 else "currency"
    if short:
        out.append(f"M{i},,none,T,1,1,1,1,1,2,,1,s,{wallet},unassigned,unassigned")
        continue
    out.append(f"BM{i:07d},,none,T1,600123,01,1,{i},1,2,,{i * 0.125:.3f},srv1,{wallet},"
               "unassigned,unassigned")
sys.stdout.write("\n".join(out) + "\n")
PY
  service_config "$WORK/meters.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/meters.toml" 2>"$WORK/service-meters.log" & PIDS+=($!)
  local spid=$!
  wait_port "$sport"
  echo "== meters import: $rows new meters without links, each with an opening read ($(du -h "$csv" | cut -f1) CSV) =="
  local t0 t1 code before
  before="$(rss_kb "$spid" VmRSS)"
  rss_reset "$spid"
  t0="$(now_ns)"
  code="$(curl -s -o "$WORK/meters.answer" -w '%{http_code}' --data-binary @"$csv" \
    -H "Authorization: token system:$token" -H 'Content-Type: text/csv' \
    "http://127.0.0.1:$sport/file-importer/trinity/import?portal=bench&table=meters")"
  t1="$(now_ns)"
  echo "answer $code: $(head -c 120 "$WORK/meters.answer")"
  rss_report "$spid" "$before"
  echo "file $(( $(stat -c %s "$csv") / 1048576 )) MB: peak at most 3x the file is $(( 3 * $(stat -c %s "$csv") / 1048576 )) MB above the RSS before"
  [ "$code" = 200 ] || { tail -n 5 "$WORK/service-meters.log" >&2; return 1; }
  local stored reads
  stored="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meters")"
  reads="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads")"

  sql "$dbname" -e "DROP TABLE IF EXISTS meters_load, meterreads_load;
    CREATE TABLE meters_load LIKE meters; CREATE TABLE meterreads_load LIKE meterreads"
  local l0 l1
  l0="$(now_ns)"
  sql --local-infile=1 "$dbname" -e "LOAD DATA LOCAL INFILE '$csv' INTO TABLE meters_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (serialnumber, @dev, com, tariff, sgc, ststi, stskeyrev, stsexpnum, sts_base_date, sts_version,
     @maxpower, @read, server, amiwallet, @contract, @locname)
    SET portal = 'bench', id = IF(@dev = '', serialnumber, @dev), account = 'unassigned',
        locid = 'unassigned', subtariff = 'PrePaid', created = NOW();
  LOAD DATA LOCAL INFILE '$csv' INTO TABLE meterreads_load
    FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' LINES TERMINATED BY '\n' IGNORE 1 LINES
    (serialnumber, @dev, @com, @tariff, @sgc, @ti, @keyrev, @keyexp, @basedate, @version,
     @maxpower, @read, @server, @wallet, @contract, @locname)
    SET portal = 'bench', account = 'unassigned', locid = 'unassigned',
        deviceid = IF(@dev = '', serialnumber, @dev), source = 'initial',
        billingtimestamp = NOW(), multiplier = 1, sumforwardactive = @read * 1000, usagediff = 0"
  l1="$(now_ns)"
  local loaded loaded_reads
  loaded="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meters_load")"
  loaded_reads="$(sql -N "$dbname" -e "SELECT COUNT(*) FROM meterreads_load")"
  awk -v n="$stored" -v r="$reads" -v a="$((t1 - t0))" -v b="$((l1 - l0))" -v l="$loaded" \
      -v lr="$loaded_reads" 'BEGIN {
    ra = n / (a / 1e9); rb = l / (b / 1e9)
    printf "import:    %d meters and %d readings stored in %.3f s = %.0f rows/s\n", n, r, a / 1e9, ra
    printf "LOAD DATA: %d meters and %d readings loaded in %.3f s = %.0f rows/s\n", l, lr, b / 1e9, rb
    printf "ratio: import at %.0f%% of the LOAD DATA rate (budget: at least 25%%)\n", 100 * ra / rb
  }'
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
}
