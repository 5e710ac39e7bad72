-- The marshal stream part of the demo.
local Tolvane = ...

local ok, err = pcall(Tolvane.mar_encode, {1, 2, 3})
print(ok and "mar_encode works" or ("mar_encode: " .. tostring(err)))
