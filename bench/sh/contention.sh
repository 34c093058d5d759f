# contention - BENCH_CONTENTION_CLIENTS clients (default 64) for
#         BENCH_CONTENTION_SECONDS (default 60) doing, in turn, currency
#         top-ups of a few accounts (BENCH_CONTENTION_ACCOUNTS, default 8),
#         payments of one external vendor group and reversals of sales of
#         four sellers to those accounts (bench/contention.py, no retries in
#         the client): successes, failures (goal 0), units of work the
#         service ran again after a deadlock or lock wait timeout per 1,000
#         requests (from its stop log), requests/s, and whether every wallet
#         still holds the sum of its movements. Uses a database of its own.
# Sourced by scripts/bench.sh after bench/sh/lib.sh.

bench_contention() {
  local clients="${BENCH_CONTENTION_CLIENTS:-64}" seconds="${BENCH_CONTENTION_SECONDS:-60}"
  local accounts="${BENCH_CONTENTION_ACCOUNTS:-8}" sales="${BENCH_CONTENTION_SALES:-40000}"
  local dbname="${VANTU_DB_NAME}_bench_cont" port="${BENCH_PORT:-18095}" first=1000001
  bench_db "$dbname"
  bench_portal "$dbname"
  # Callers (API tokens), four sellers of a "Credit" group, an external
  # "Credit" group of three cashiers owing plenty, the accounts with a wallet,
  # and the sales: each with a currency and a unit movement of its own.
  sql "$dbname" -e "
    INSERT INTO perms (cat, subcat, perm, description, longdesc, active)
      VALUES ('import', 'files', 'trinity', 'Imports', 'Import files', 1);
    INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active,
        created, vendor, vendornumber, stationidlist)
      VALUES ('bench', 'imp', '', 'imp-token', 'Importer', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('bench', 'clerk', '', 'clerk-token', 'Clerk', 'SysAdmin', 70, 1, NOW(), 0, '', '*'),
             ('bench', 'boss', '', 'boss-token', 'Boss', 'SysAdmin', 70, 1, NOW(), 0, '', '*');
    INSERT INTO userperms (portal, login, perm) VALUES ('bench', 'imp', 'trinity');
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, \`external\`)
      VALUES ('bench', 'V1', 'Sellers', 'Credit', 0), ('bench', 'EX', 'External', 'Credit', 1);
    INSERT INTO systemusers (portal, login, passwd, name, systemrole, active, created, vendor,
        vendornumber)
      SELECT 'bench', CONCAT('cash', seq), '', 'Seller', 'Cashier', 1, NOW(), 1, 'V1'
      FROM seq_1_to_4
      UNION ALL SELECT 'bench', CONCAT('ex', seq), '', 'Cashier', 'Cashier', 1, NOW(), 1, 'EX'
      FROM seq_1_to_3;
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber)
      SELECT 'bench', CONCAT('cash', seq), 100000.00, 1, 'V1' FROM seq_1_to_4
      UNION ALL SELECT 'bench', CONCAT('ex', seq), 100000000.00, 1, 'EX' FROM seq_1_to_3;
    INSERT INTO customers (portal, account, name)
      SELECT 'bench', CONCAT('A', seq), CONCAT('Customer ', seq) FROM seq_1_to_$accounts;
    INSERT INTO wallet (portal, wallet, balance)
      SELECT 'bench', CONCAT('A', seq), 0 FROM seq_1_to_$accounts;
    INSERT INTO transactions (uniq, portal, login, account, created, type, amount, wh,
        vendornumber)
      SELECT $first - 1 + seq, 'bench', CONCAT('cash', 1 + seq % 4),
             CONCAT('A', 1 + seq % $accounts), NOW(), 'cash', 0.10, 100, 'V1'
      FROM seq_1_to_$sales;
    INSERT INTO walltrans (portal, wallet, login, created, type, \`transaction\`, amount,
        description)
      SELECT 'bench', CONCAT('A', 1 + seq % $accounts), CONCAT('cash', 1 + seq % 4), NOW(),
             'FUND', $first - 1 + seq, 0.10, '' FROM seq_1_to_$sales;
    INSERT INTO unitwalltrans (portal, account, login, type, \`transaction\`, amount, units,
        created, lastmod)
      SELECT 'bench', CONCAT('A', 1 + seq % $accounts), CONCAT('cash', 1 + seq % 4), 'ADJ',
             $first - 1 + seq, 0.1, 'kWh', NOW(), NOW() FROM seq_1_to_$sales;
    ANALYZE TABLE transactions, walltrans, unitwalltrans" >/dev/null
  service_config "$WORK/config.toml" "$port" "$dbname" "bench-contention-token"
  ./build/release/src/vantu-api --config "$WORK/config.toml" 2>"$WORK/service.log" & local spid=$!
  PIDS+=("$spid"); disown
  wait_port "$port"
  echo "== contention: $clients clients for ${seconds}s: top-ups of $accounts accounts, payments of one group, reversals of 4 sellers' sales =="
  python3 bench/contention.py "$port" "$clients" "$seconds" "$accounts" "$first" "$sales" \
    | tee "$WORK/contention.out"
  kill -INT "$spid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$spid" 2>/dev/null || break; sleep 0.1; done
  local retries failed_after requests
  retries="$(grep -o '"retries":[0-9]*' "$WORK/service.log" | tail -1 | cut -d: -f2)"
  failed_after="$(grep -o '"failed_after_retries":[0-9]*' "$WORK/service.log" | tail -1 | cut -d: -f2)"
  requests="$(awk -F= '$1=="requests" {print $2}' "$WORK/contention.out")"
  awk -v r="${retries:-0}" -v n="${requests:-0}" -v f="${failed_after:-0}" 'BEGIN {
    printf "retries=%d (%.2f per 1,000 requests), failed after the retries=%d\n", r, n ? 1000 * r / n : 0, f }'
  sql -N "$dbname" -e "
    SELECT CONCAT('wallets not holding the sum of their movements: ', COUNT(*)) FROM wallet w
      WHERE w.portal = 'bench' AND w.balance <> (SELECT SUM(amount) FROM walltrans t
        WHERE t.portal = w.portal AND t.wallet = w.wallet);
    SELECT CONCAT('unit wallets not holding the sum of their movements: ', COUNT(*))
      FROM unitwallet u WHERE u.portal = 'bench' AND ABS(u.balance - (SELECT SUM(amount)
        FROM unitwalltrans t WHERE t.portal = u.portal AND t.account = u.account
        AND t.units = u.units)) > 1e-6;
    SELECT CONCAT('sellers owing what their reversals left: ', SUM(vendorbalance = 100000.00 -
        0.10 * (SELECT COUNT(*) FROM transactions t WHERE t.portal = 'bench' AND
        t.login = b.login AND t.substatus = 'REVERSED')), ' of 4')
      FROM vendorbalance b WHERE portal = 'bench' AND vendornumber = 'V1'"
}
