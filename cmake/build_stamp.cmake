string(TIMESTAMP stamp "%d.%m.%Y_%H:%M:%S")
set(text "namespace pelk { extern const char* const kBuildStamp; const char* const kBuildStamp = \"${stamp}\"; }\n")
file(WRITE ${OUT} "${text}")
