// The engine's formats in the toolkit's picture-format registry.
#pragma once

// Registers the engine's graphic classes so the picture dialogs list their formats.
void RegisterPictureFormats();
// Removes them again; failures are ignored.
void UnregisterPictureFormats();
