// The marker embedded in the converter's executable. The configuration tool searches an installed
// PVRTexTool.exe for these bytes to tell our converter from the outside tool.
#pragma once

namespace brevok {

// "BrevokGUID=" and a GUID in braces: 49 bytes.
inline constexpr char kInstalledMarker[] = "BrevokGUID={6F0C3E52-9B1D-4A7E-8C25-D41E7A93B6F8}";
inline constexpr unsigned kInstalledMarkerLength = sizeof(kInstalledMarker) - 1;
static_assert(kInstalledMarkerLength == 49);

} // namespace brevok
