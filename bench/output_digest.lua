-- Prints, for every bench workload, the bytes that both streams make of it:
-- pack (through serialize) and mar_encode, and the marshal bytes of what
-- unpack, deserialize, mar_decode and mar_clone give back. Two builds of the
-- module that print the same lines write the same bytes. Run it with the
-- build under test first on LUA_CPATH, e.g.
--   LUA_CPATH="old/?.so;build-bench/floor/?.so;;" LUA_PATH="bench/?.lua;;" lua5.1 bench/output_digest.lua > old.txt
-- and compare with the same for the new build. Compare under lua5.1: LuaJIT
-- seeds its string hash per process, so the order in which a table's pairs
-- are visited, and with it the bytes, changes from run to run there.
local T = require "Tolvane"
local F = require "bench_floor"
local W = require "workloads"

local scale = tonumber(arg[1] or 0.1)

-- A short digest (a polynomial hash mod 2^32, exact in doubles) and the
-- length: enough to tell two encodings apart.
local function digest(s)
  local h = 0
  for i = 1, #s, 4 do
    local a, b, c, d = s:byte(i, i + 3)
    h = (h * 1000003 + a + (b or 0) * 256 + (c or 0) * 65536 + (d or 0) * 16777216) % 4294967296
  end
  return string.format("%08x/%d", h, #s)
end

local function flat_bytes(chain)
  local flat, length = T.serialize(chain)
  local s = F.flat_string(flat, length)
  F.free(flat)
  return s, flat, length
end

for _, w in ipairs(W.all(scale)) do
  local v = w.value
  local chain = T.pack(v)
  local block = flat_bytes(chain)
  local marshal = T.mar_encode(v)
  local from_chain = T.mar_encode((T.unpack(chain)))
  local again = T.pack(v)
  local flat, length = T.serialize(again)
  local from_flat = T.mar_encode((T.deserialize(flat)))
  F.free(flat)
  T.unpack(again)
  print(w.name, "block", digest(block))
  print(w.name, "marshal", digest(marshal))
  print(w.name, "unpack", digest(from_chain))
  print(w.name, "deserialize", digest(from_flat))
  print(w.name, "mar_decode", digest(T.mar_encode(T.mar_decode(marshal))))
  print(w.name, "mar_clone", digest(T.mar_encode(T.mar_clone(v))))
end
