-- wrk script of the cluster benchmark: get-meter (token caller, serial number
-- drawn over <count>) mixed with top-ups (POST of a one-row currency fund
-- file by the "system" caller, the account drawn over the first <accounts>),
-- one top-up every <every> requests. A failure is a non-200 answer or an
-- answer whose "error" is not 0; done() prints requests, failures and top-ups.
-- Arguments after "--": count accounts every login token system_token
local count, accounts, every, auth, sys_auth
local threads = {}
-- Globals, not locals: done() reads them from each thread with get().
n, fails, topups = 0, 0, 0

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  count, accounts, every = tonumber(args[1]), tonumber(args[2]), tonumber(args[3])
  auth = "token " .. args[4] .. ":" .. args[5]
  sys_auth = "token system:" .. args[6]
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 100000)
end

function request()
  n = n + 1
  if n % every == 0 then
    topups = topups + 1
    local body = "account,startdate,amount,paid,payplan\n" ..
                 string.format("A%06d", math.random(1, accounts)) .. ",,1.00,,\n"
    return wrk.format("POST", "/file-importer/balance-adj/currency/fund?portal=bench",
                      { ["Authorization"] = sys_auth, ["Content-Type"] = "text/csv" }, body)
  end
  return wrk.format("GET", "/meters/get-meter?portal=bench&serialnumber=" ..
                    string.format("BM%06d", math.random(1, count)), { ["Authorization"] = auth })
end

function response(status, headers, body)
  if status ~= 200 or not body:find('"error":0', 1, true) then fails = fails + 1 end
end

function done(summary, latency, requests)
  local f, t = 0, 0
  for _, th in ipairs(threads) do
    f = f + th:get("fails")
    t = t + th:get("topups")
  end
  local e = summary.errors
  io.write(string.format(
    "CLUSTER requests=%d failures=%d topups=%d errors=%d (connect %d, read %d, write %d, timeout %d)\n",
    summary.requests, f, t, e.connect + e.read + e.write + e.status + e.timeout,
    e.connect, e.read, e.write, e.timeout))
end
