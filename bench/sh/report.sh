# report - GET "/vendor/report" "VendorShift" over BENCH_REPORT_ROWS
#         transactions (default 100000) of one vendor group: rows/s from the
#         request to the last byte (curl), side by side with the same SELECT
#         exported as tab-separated text by the mariadb client. Uses a
#         database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_report() {
  local sport=18120 rows="${BENCH_REPORT_ROWS:-100000}" runs="${BENCH_REPORT_RUNS:-3}"
  local dbname="${VANTU_DB_NAME}_bench_report" token="bench-report-token"
  bench_db "$dbname"
  # One vendor group of ten cashiers selling over one day.
  bench_portal "$dbname"
  sql "$dbname" -e "INSERT INTO systemusers (portal, login, name, active, vendornumber)
      VALUES ('bench', 'cashier0', 'Cashier', 1, 'V1');
    INSERT INTO transactions (portal, login, vendornumber, batchnum, created, account,
        serialnumber, type, wh, arrears, other, services, amount, vendoraddtransfee)
      SELECT 'bench', CONCAT('cashier', seq % 10), 'V1', seq % 3,
             TIMESTAMPADD(SECOND, FLOOR((seq - 1) * 86400 / $rows), '2021-08-16 00:00:00'),
             CONCAT('A', LPAD(seq, 6, '0')), CONCAT('BM', LPAD(seq, 6, '0')),
             ELT(1 + seq % 3, 'cash', 'wallet', 'cash-CC'), 12345, 0, 1.5, 17.39, 20, 0.25
        FROM seq_1_to_$rows;
    ANALYZE TABLE transactions" >/dev/null
  service_config "$WORK/report.toml" "$sport" "$dbname" "$token"
  ./build/release/src/vantu-api --config "$WORK/report.toml" 2>"$WORK/service-report.log" & PIDS+=($!)
  wait_port "$sport"
  echo "== /vendor/report VendorShift over $rows transactions, $runs runs each =="
  local url="http://127.0.0.1:$sport/vendor/report?report=VendorShift&portal=bench&login=cashier0"
  url+="&from_date=2021-08-16&to_date=2021-08-17"
  local i out code secs n best_service=0 best_client=0 rate start end
  for i in $(seq 1 "$runs"); do
    out="$(curl -s -o "$WORK/report.answer" -w '%{http_code} %{time_total}' \
      -H "Authorization: token system:$token" "$url")"
    read -r code secs <<<"$out"
    n="$(grep -o '\\n' "$WORK/report.answer" | wc -l || true)"
    n=$((n - 2))  # the header and the totals line
    rate="$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.0f", n / s }')"
    printf 'service        run %d: status %s, %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$code" \
      "$n" "$(stat -c %s "$WORK/report.answer")" "$secs" "$rate"
    if [ "$code" != 200 ] || [ "$n" != "$rows" ]; then
      head -c 300 "$WORK/report.answer" >&2; echo >&2; tail -n 5 "$WORK/service-report.log" >&2; return 1
    fi
    [ "$rate" -gt "$best_service" ] && best_service="$rate"
  done
  local query="SELECT login AS \`Login\`, batchnum AS \`Batch\`,
      DATE_FORMAT(created, '%Y-%m-%d %h:%i') AS \`Created\`, account AS \`Account\`,
      serialnumber AS \`SerialNumber\`, type AS \`Type\`, wh/1000 AS \`kWh\`,
      arrears AS \`Arrears\`, other AS \`Wallet\`, services AS \`Electricity\`,
      amount AS \`Amount\`, vendoraddtransfee AS \`Vendor Fee\` FROM transactions
      WHERE vendornumber = 'V1' AND portal = 'bench' AND created BETWEEN '2021-08-16' AND '2021-08-17'
      ORDER BY login, batch, type, created"
  for i in $(seq 1 "$runs"); do
    start="$(now_ns)"
    sql --batch "$dbname" -e "$query" >"$WORK/report.tsv"
    end="$(now_ns)"
    n=$(($(wc -l <"$WORK/report.tsv") - 1))
    rate="$(awk -v n="$n" -v ns="$((end - start))" 'BEGIN { printf "%.0f", n / (ns / 1e9) }')"
    printf 'mariadb client run %d: %d rows, %s bytes in %.3f s = %s rows/s\n' "$i" "$n" \
      "$(stat -c %s "$WORK/report.tsv")" "$(awk -v ns="$((end - start))" 'BEGIN { print ns / 1e9 }')" "$rate"
    [ "$rate" -gt "$best_client" ] && best_client="$rate"
  done
  awk -v a="$best_service" -v b="$best_client" 'BEGIN {
    printf "best: service %d rows/s, mariadb client %d rows/s: service at %.0f%% (budget: at least 50%%)\n", a, b, 100 * a / b }'
}
