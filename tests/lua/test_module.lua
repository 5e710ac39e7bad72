local H = require "harness"
local Tolvane = require "Tolvane"

H.case("require returns the global table with the nine functions", function()
  H.eq(rawequal(Tolvane, _G.Tolvane), true, "same table")
  H.eq(rawequal(Tolvane, package.loaded.Tolvane), true, "package.loaded")
  local names = {}
  for k, v in pairs(Tolvane) do
    H.eq(type(v), "function", k)
    names[#names + 1] = k
  end
  table.sort(names)
  H.eq(names, {"append", "deserialize", "dump", "mar_clone", "mar_decode", "mar_encode", "pack",
               "serialize", "unpack"})
end)

H.finish("module")
