-- wrk script of the readflood benchmark: each request POSTs a meter-read CSV
-- file of <per_file> readings, each of a meter drawn over the first <meters>
-- meters <prefix>000001.. of <portal>, as <login> with <token>, again as
-- soon as the last one is answered (a 429's Retry-After is not waited for).
-- Every reading of a thread has a time of its own (the thread's number and
-- its count of requests), so no reading is a duplicate of another. The
-- answers are counted per minute from <start> (seconds since the epoch, the
-- same for every thread); done() prints a line per minute with the files
-- answered 202, 429 and otherwise, and p50 and p99 of the answers.
-- Arguments after "--": meters per_file portal prefix login token start
local meters, per_file, portal, prefix, auth, start
local threads = {}
n = 0
-- The thread's number, set by setup() (a global of the thread).
id = 0
-- The last minute that had an answer (a global of the thread).
last = 0

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  meters, per_file = tonumber(args[1]), tonumber(args[2])
  portal, prefix = args[3], args[4]
  auth = "token " .. args[5] .. ":" .. args[6]
  start = tonumber(args[7])
  math.randomseed(os.time() + tonumber(tostring({}):match("0x(%x+)"), 16) % 100000)
end

local header = "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive," ..
               "sumreverseactive,sumforwardreactive,sumreversereactive,meterstate\n"

function request()
  n = n + 1
  -- Minutes from 2020-01-01, apart per thread.
  local minute = id * 1000000 + n
  local when = os.date("!%Y-%m-%dT%H:%M:00+00:00", 1577836800 + 60 * minute)
  local rows = { header }
  for _ = 1, per_file do
    local m = math.random(1, meters)
    rows[#rows + 1] = string.format("n,%s%06d,,%s,1,%d.5,0,0,0,connected\n", prefix, m, when, 1000 + n)
  end
  return wrk.format("POST", "/meters/reads/insert?portal=" .. portal .. "&source=bench&format=CSV",
                    { ["Authorization"] = auth, ["Content-Type"] = "text/csv" },
                    table.concat(rows))
end

-- Counts per minute as globals of the thread ("a3": 202s of minute 3, "r3":
-- 429s, "o3": other answers), which done() reads by name.
function response(status)
  local minute = math.floor((os.time() - start) / 60)
  if minute < 0 then minute = 0 end
  if minute > last then last = minute end
  local key = (status == 202 and "a" or (status == 429 and "r" or "o")) .. minute
  _G[key] = (_G[key] or 0) + 1
end

function done(summary, latency)
  local minutes = 0
  for _, th in ipairs(threads) do
    minutes = math.max(minutes, th:get("last"))
  end
  for m = 0, minutes do
    local a, r, o = 0, 0, 0
    for _, th in ipairs(threads) do
      a = a + (th:get("a" .. m) or 0)
      r = r + (th:get("r" .. m) or 0)
      o = o + (th:get("o" .. m) or 0)
    end
    io.write(string.format("READFLOOD minute=%d accepted=%d backlog=%d other=%d\n", m + 1, a, r, o))
  end
  io.write(string.format("READFLOOD p50=%.1fms p99=%.1fms timeouts=%d\n", latency:percentile(50) / 1000,
                         latency:percentile(99) / 1000, summary.errors.timeout))
end
