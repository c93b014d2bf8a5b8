#pragma once
/*
 * Free names for scanned pictures. A picture name is free only when neither its ".bmp" nor its ".jpg"
 * file exists in the folder, so a later JPEG conversion can never meet an older picture. The name found
 * is reserved at once by creating the file exclusively, so two scans (or two images of one scan) never
 * pick the same name.
 */
#include <optional>
#include <string>

// The first free name of base, base000, base001, ... (a counter above 999 gets more digits) in the folder
// ("C:\..." or a host path), with folder\name.<extension> created empty; nullopt when the folder cannot
// be written or no name is free.
std::optional<std::string> ReserveFreePictureName(const std::string& folder, const std::string& base,
                                                  const std::string& extension);

// True when folder\name.bmp or folder\name.jpg exists.
bool PictureNameTaken(const std::string& folder, const std::string& name);

// A name the person typed is a plain file name: not empty, no folder parts, no characters a file name
// cannot hold.
bool IsPlainPictureName(const std::string& name);

// "folder\name.extension"
std::string PicturePathOf(const std::string& folder, const std::string& name, const std::string& extension);

// Removes a reservation that never received a picture (an empty file); a file with content stays.
void DropEmptyPicture(const std::string& path);
