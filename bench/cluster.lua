-- wrk script of the cluster benchmark: get-meter (token caller, serial number
-- drawn over <count>) mixed with top-ups (POST of a one-row currency fund
-- file by the "system" caller, the account drawn over the first <accounts>),
-- one top-up every <every> requests. A failure is a non-200 answer or an
-- answer whose "error" is not 0; done() prints requests, failures and top-ups.
--
-- Every top-up's answer is recorded by account, for comparing with the rows
-- the accounts hold afterwards: "ok" (200 and "error" 0), "refused" (any other
-- answer below 500), "unknown" (an answer of 500 or above, or none: a socket
-- error or a timeout) and "cut" (still in flight when the run ended; the
-- service finishes it, wrk no longer reads its answer). Telling which request
-- an answer belongs to needs one connection per thread (run wrk with -t equal
-- to -c): a thread then sends its next request only after the answer to the
-- last one, or after giving up on it. done() writes one line per account that
-- was topped up to <answers file>: account number, ok, refused, unknown, cut.
-- Every answer other than a 200 with "error" 0 is also counted by request
-- (top-up or get-meter), status and the start of its body, written to
-- <answers file>.texts: count, request, status, text (tab-separated).
-- Arguments after "--": count accounts every login token system_token answers_file
local count, accounts, every, auth, sys_auth
local threads = {}
-- Globals, not locals: done() reads them from each thread with get().
n, fails, topups = 0, 0, 0
ok, refused, unknown = {}, {}, {}
-- "request<TAB>status<TAB>text" of the answers that were no success, counted.
texts = {}
-- The account of the top-up awaiting its answer on this thread's connection.
pending = nil

local function bump(t, k)
  t[k] = (t[k] or 0) + 1
end

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  count, accounts, every = tonumber(args[1]), tonumber(args[2]), tonumber(args[3])
  auth = "token " .. args[4] .. ":" .. args[5]
  sys_auth = "token system:" .. args[6]
  -- A global: done() runs in wrk's main state, which init() never sees.
  answers_file = args[7]
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 100000)
end

function request()
  -- A new request before the answer to a top-up: wrk gave up on it.
  if pending then
    bump(unknown, pending)
    pending = nil
  end
  n = n + 1
  if n % every == 0 then
    topups = topups + 1
    local account = math.random(1, accounts)
    pending = account
    local body = "account,startdate,amount,paid,payplan\n" ..
                 string.format("A%06d", account) .. ",,1.00,,\n"
    return wrk.format("POST", "/file-importer/balance-adj/currency/fund?portal=bench",
                      { ["Authorization"] = sys_auth, ["Content-Type"] = "text/csv" }, body)
  end
  return wrk.format("GET", "/meters/get-meter?portal=bench&serialnumber=" ..
                    string.format("BM%06d", math.random(1, count)), { ["Authorization"] = auth })
end

function response(status, headers, body)
  local good = status == 200 and body:find('"error":0', 1, true) ~= nil
  if not good then
    fails = fails + 1
    local text = (body or ""):sub(1, 200):gsub("[\t\r\n]", " ")
    bump(texts, string.format("%s\t%d\t%s", pending and "top-up" or "get-meter", status, text))
  end
  if pending then
    if good then
      bump(ok, pending)
    elseif status >= 500 then
      bump(unknown, pending)
    else
      bump(refused, pending)
    end
    pending = nil
  end
end

function done(summary, latency, requests)
  local f, t = 0, 0
  local by, all_texts = {}, {}
  local function add(tab, col)
    for account, c in pairs(tab) do
      by[account] = by[account] or { 0, 0, 0, 0 }
      by[account][col] = by[account][col] + c
    end
  end
  for _, th in ipairs(threads) do
    f = f + th:get("fails")
    t = t + th:get("topups")
    add(th:get("ok"), 1)
    add(th:get("refused"), 2)
    add(th:get("unknown"), 3)
    local p = th:get("pending")
    if p then add({ [p] = 1 }, 4) end
    for k, c in pairs(th:get("texts")) do all_texts[k] = (all_texts[k] or 0) + c end
  end
  local tf = assert(io.open(threads[1]:get("answers_file") .. ".texts", "w"))
  for k, c in pairs(all_texts) do tf:write(string.format("%d\t%s\n", c, k)) end
  tf:close()
  local out = assert(io.open(threads[1]:get("answers_file"), "w"))
  for account, c in pairs(by) do
    out:write(string.format("%d %d %d %d %d\n", account, c[1], c[2], c[3], c[4]))
  end
  out:close()
  local e = summary.errors
  io.write(string.format(
    "CLUSTER requests=%d failures=%d topups=%d errors=%d (connect %d, read %d, write %d, timeout %d)\n",
    summary.requests, f, t, e.connect + e.read + e.write + e.timeout,
    e.connect, e.read, e.write, e.timeout))
end
