-- The codecs that the bench compares: Tolvane's streams, the peers a user
-- would pick instead, and the floor. Each codec has encode(v) -> e,
-- size(e) -> bytes, decode(e) -> v, and free(e) for what decoding does not
-- consume; a clone has clone(v) -> copy. Each also has `message`, the same
-- fields for one small message per call, where what a host hands around
-- differs from what a whole-workload encode returns (a flat buffer, not the
-- record that holds it and its chain).
local F = require "bench_floor"

local C = {}

local function try(name)
  local ok, m = pcall(require, name)
  if ok then return m end
  return nil, m
end

-- A Tolvane function counts as missing while it still raises "... is not
-- implemented yet".
local function works(f, ...)
  local ok, err = pcall(f, ...)
  if ok then return true end
  return false, tostring(err)
end

local function pending(err)
  return err and err:find("not implemented yet", 1, true) ~= nil
end

-- Returns the list of encoders, the list of clones and a list of notes on
-- what is missing.
function C.load()
  local encoders, clones, notes = {}, {}, {}
  local T, why = try("Tolvane")
  if not T then error("cannot load Tolvane: " .. tostring(why)) end
  local sample = { 1, "two", { x = 2.5, [true] = false } }

  -- Block stream, chain form: pack / unpack (unpack consumes the chain).
  do
    local ok_pack, err_pack = works(function() F.free_chain(T.pack(sample)) end)
    local ok_unpack, err_unpack = works(function() T.unpack(T.pack(sample)) end)
    if not ok_pack then
      notes[#notes + 1] = "block: pack fails: " .. err_pack
    else
      if not ok_unpack then
        notes[#notes + 1] = "block: unpack " .. (pending(err_unpack) and "not landed yet" or ("fails: " .. err_unpack))
      end
      encoders[#encoders + 1] = {
        name = "block", tolvane = true, label = "Tolvane block (pack/unpack)",
        encode = T.pack,
        size = function(h) return F.chain_length(h) end,
        decode = ok_unpack and T.unpack or nil,
        consumed = true,
        free = F.free_chain,
        message = {
          encode = T.pack, size = F.chain_length, decode = ok_unpack and T.unpack or nil, consumed = true,
          free = F.free_chain,
        },
      }
    end
    local ok_deser, err_deser = works(function()
      local h = T.pack(sample)
      local flat = T.serialize(h)
      F.free_chain(h)
      T.deserialize(flat)
      F.free(flat)
    end)
    if ok_pack then
      if not ok_deser then
        notes[#notes + 1] = "block+flat: deserialize " .. (pending(err_deser) and "not landed yet" or ("fails: " .. err_deser))
      end
      encoders[#encoders + 1] = {
        name = "flat", tolvane = true, label = "Tolvane block (pack+serialize/deserialize)",
        encode = function(v)
          local h = T.pack(v)
          local flat, length = T.serialize(h)
          return { h = h, flat = flat, length = length }
        end,
        -- The chain is the encoder's scratch; releasing it is not timed.
        after_encode = function(e) F.free_chain(e.h); e.h = nil end,
        size = function(e) return e.length end,
        decode = ok_deser and function(e) return T.deserialize(e.flat) end or nil,
        free = function(e) if e.h then F.free_chain(e.h) end F.free(e.flat) end,
        -- A message's chain is freed at once: a host that hands the flat
        -- buffer around has no use for it.
        message = {
          encode = function(v)
            local h = T.pack(v)
            local flat = T.serialize(h)
            F.free_chain(h)
            return flat
          end,
          size = F.flat_length, decode = ok_deser and T.deserialize or nil, free = F.free,
        },
      }
    end
  end

  -- Marshal stream.
  do
    local ok_enc, err_enc = works(T.mar_encode, sample)
    local ok_dec, err_dec = false, nil
    if ok_enc then ok_dec, err_dec = works(function() return T.mar_decode(T.mar_encode(sample)) end) end
    if not ok_enc then
      notes[#notes + 1] = "marshal: mar_encode " .. (pending(err_enc) and "not landed yet" or ("fails: " .. err_enc))
    else
      if not ok_dec then
        notes[#notes + 1] = "marshal: mar_decode " .. (pending(err_dec) and "not landed yet" or ("fails: " .. err_dec))
      end
      encoders[#encoders + 1] = {
        name = "marshal", tolvane = true, label = "Tolvane marshal (mar_encode/mar_decode)",
        encode = T.mar_encode, size = string.len, decode = ok_dec and T.mar_decode or nil,
      }
    end
    local ok_clone, err_clone = works(T.mar_clone, sample)
    if ok_clone then
      clones[#clones + 1] = { name = "mar_clone", tolvane = true, label = "Tolvane mar_clone", clone = T.mar_clone }
    else
      notes[#notes + 1] = "mar_clone " .. (pending(err_clone) and "not landed yet" or ("fails: " .. err_clone))
    end
  end

  local cjson = try("cjson")
  if cjson then
    -- A new handle, so that the settings touch no one else's.
    cjson = cjson.new()
    encoders[#encoders + 1] = {
      name = "cjson", label = "lua-cjson", encode = cjson.encode, size = string.len, decode = cjson.decode,
    }
  else
    notes[#notes + 1] = "lua-cjson not installed"
  end

  local mpack = try("mpack")
  if mpack then
    encoders[#encoders + 1] = {
      name = "mpack", label = "lua-mpack", encode = mpack.pack, size = string.len, decode = mpack.unpack,
    }
  else
    notes[#notes + 1] = "lua-mpack not installed"
  end

  local mp = try("MessagePack")
  if mp then
    encoders[#encoders + 1] = {
      name = "msgpack", label = "lua-messagepack (pure Lua)", encode = mp.pack, size = string.len, decode = mp.unpack,
    }
  else
    notes[#notes + 1] = "lua-messagepack not installed"
  end

  if type(jit) == "table" then
    local buffer = try("string.buffer")
    if buffer and buffer.encode then
      encoders[#encoders + 1] = {
        name = "strbuf", label = "LuaJIT string.buffer", encode = buffer.encode, size = string.len,
        decode = buffer.decode, below_floor = true,
      }
    else
      notes[#notes + 1] = "this LuaJIT has no string.buffer"
    end
  end

  local tablex = try("pl.tablex")
  if tablex then
    clones[#clones + 1] = { name = "pl_deepcopy", label = "penlight tablex.deepcopy", clone = tablex.deepcopy }
  else
    notes[#notes + 1] = "penlight not installed"
  end

  for _, codec in ipairs(encoders) do
    codec.message = codec.message or { encode = codec.encode, size = codec.size, decode = codec.decode }
  end
  return encoders, clones, notes, T
end

return C
