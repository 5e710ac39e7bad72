-- A tour of Tolvane: run with `make demo`, under lua5.1 and luajit.
-- Each section is a file of examples/demo/.
local here = (arg and arg[0] or "examples/demo.lua"):match("^(.*)[/\\]") or "."
local Tolvane = require "Tolvane"

print("Tolvane on " .. (type(jit) == "table" and jit.version or _VERSION))
for _, section in ipairs({"block_stream", "marshal"}) do
  print("\n### " .. section:gsub("_", " "))
  local chunk = assert(loadfile(here .. "/demo/" .. section .. ".lua"))
  chunk(Tolvane)
end
