-- wrk script of bench/http.sh.
--   HTTP_BENCH_BODY   file whose bytes are POSTed as JSON (GET when unset)
--   HTTP_BENCH_TOKEN  bearer token sent with every request
--   HTTP_BENCH_COUNT  "1": count responses per wrk thread (run with as many
--                     threads as connections to get a count per connection)
-- done() prints one line: "result rps=<n> p99_us=<n> requests=<n> errors=<n>"
-- and, when counting, "per_connection min=<n> max=<n> zero=<n>".

-- An empty variable counts as unset.
local function env(name)
  local v = os.getenv(name)
  if v == "" then return nil end
  return v
end

local body_file = env("HTTP_BENCH_BODY")
local token = env("HTTP_BENCH_TOKEN")
local counting = env("HTTP_BENCH_COUNT") == "1"

if body_file then
  local f = assert(io.open(body_file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
end
if token then
  wrk.headers["Authorization"] = "Bearer " .. token
end

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

if counting then
  count = 0
  function response(status, headers, body)
    count = count + 1
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.status + e.timeout
  io.write(string.format("result rps=%.0f p99_us=%d requests=%d errors=%d connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99), summary.requests, errors,
    e.connect, e.read, e.write, e.status, e.timeout))
  if counting then
    local min, max, zero = math.huge, 0, 0
    for _, t in ipairs(threads) do
      local c = t:get("count")
      if c < min then min = c end
      if c > max then max = c end
      if c == 0 then zero = zero + 1 end
    end
    io.write(string.format("per_connection min=%d max=%d zero=%d\n", min, max, zero))
  end
end
