-- wrk script of the readorder benchmark: each request POSTs a small
-- meter-read CSV file of <per_file> readings, each of a meter drawn over the
-- first <meters> meters BM000001.. of portal "bench", as <login> with
-- <token> (login "system": the built-in caller). Every reading of a thread
-- has a time of its own (the thread's number and its count of requests), so
-- no reading is a duplicate of another. done() prints the files answered
-- 202, 503 and otherwise.
-- Arguments after "--": meters per_file login token [first [patient]];
-- first: the number of the first thread (0), so that two runs at once send
-- readings of times of their own; patient "1": a thread answered 429 waits
-- out its Retry-After before it posts again, as a client should (else it
-- posts again at once).
local meters, per_file, auth, first, patient
-- The pause before the thread's next request, in milliseconds.
local wait_ms = 0
local threads = {}
accepted, busy, other, n = 0, 0, 0, 0
-- The thread's number, set by setup() (a global of the thread).
id = 0

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  meters, per_file = tonumber(args[1]), tonumber(args[2])
  auth = "token " .. args[3] .. ":" .. args[4]
  first = tonumber(args[5] or "0")
  patient = args[6] == "1"
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 100000)
end

local header = "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive," ..
               "sumreverseactive,sumforwardreactive,sumreversereactive,meterstate\n"

function request()
  n = n + 1
  -- Minutes from 2020-01-01, apart per thread.
  local minute = (first + id) * 1000000 + n
  local when = os.date("!%Y-%m-%dT%H:%M:00+00:00", 1577836800 + 60 * minute)
  local rows = { header }
  for _ = 1, per_file do
    local m = math.random(1, meters)
    rows[#rows + 1] = string.format("n,BM%06d,,%s,1,%d.5,0,0,0,connected\n", m, when, 1000 + n)
  end
  return wrk.format("POST", "/meters/reads/insert?portal=bench&source=bench&format=CSV",
                    { ["Authorization"] = auth, ["Content-Type"] = "text/csv" },
                    table.concat(rows))
end

function delay()
  local ms = wait_ms
  wait_ms = 0
  return ms
end

function response(status, headers)
  if status == 429 and patient then
    wait_ms = 1000 * (tonumber(headers["Retry-After"] or "1") or 1)
  end
  if status == 202 then
    accepted = accepted + 1
  elseif status == 503 then
    busy = busy + 1
  else
    other = other + 1
  end
end

function done(summary, latency)
  local a, b, o = 0, 0, 0
  for _, th in ipairs(threads) do
    a = a + th:get("accepted")
    b = b + th:get("busy")
    o = o + th:get("other")
  end
  io.write(string.format("READORDER accepted=%d busy=%d other=%d p50=%.1fms p99=%.1fms\n", a, b, o,
                         latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
