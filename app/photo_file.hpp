#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace app {

// A picture being written lies under ".glimmerdock-<tag>-<n>.part" in the
// destination folder until it has its final name, and is locked (flock)
// meanwhile.
inline constexpr std::string_view kTemporaryPicturePrefix = ".glimmerdock-";
inline constexpr std::string_view kTemporaryPictureSuffix = ".part";

// "<device>_<YYYYMMDD>_<HHMMSS>_<8 hex>.<extension>" with the device part
// sanitised and shortened, at a UTF-8 boundary, so the whole name fits the
// file system. The extension is the one pictureExtension gives the bytes.
std::string photoFileName(std::string_view deviceName, const base::Time& now,
                          std::string_view randomPart, std::string_view extension = "jpg");

// A picture written in full and flushed under its temporary name, not yet
// visible under a final one. Dropped (removed) unless committed.
class StagedPhoto {
 public:
  StagedPhoto(StagedPhoto&& other) noexcept;
  StagedPhoto& operator=(StagedPhoto&&) = delete;
  ~StagedPhoto();

  // The final name the picture is meant to get, chosen now (a fresh random
  // part, this moment's time, the ending its bytes call for), so that its
  // history entry can name it before it is committed.
  std::string proposeName(std::string_view deviceName) const;
  // Moves the picture to `proposed` when given and free, else to a fresh
  // "<device>_<date>_<time>_<random>.<ending>", never replacing anything
  // there, and flushes the folder; gives the name. A failed flush is an
  // error, with the picture left under its name.
  base::Result<std::string> commit(std::string_view deviceName, std::string_view proposed = {});
  // The same without the folder's flush, for a caller that names several
  // pictures and then flushes their folder once (flushFolder): until then
  // the names may not survive a power cut.
  base::Result<std::string> rename(std::string_view deviceName, std::string_view proposed = {});
  // Flushes the picture's folder, which makes the names given in it so far
  // survive a power cut.
  base::Status flushFolder() const;
  const std::string& folder() const { return folder_; }
  // Removes the temporary picture now rather than when dropped.
  void discard();

 private:
  friend base::Result<StagedPhoto> stagePhotoFile(const std::string&, std::string_view,
                                                  base::ByteView);
  friend base::Result<std::optional<std::string>> finishStagedPhoto(const std::string&,
                                                                    std::string_view,
                                                                    std::string_view,
                                                                    std::string_view);
  StagedPhoto(int dirFd, int fileFd, std::string folder, std::string tempName,
              std::string_view extension);

  int dirFd_;
  int fileFd_;  // open, and locked, until the picture has its final name
  std::string folder_;
  std::string tempName_;
  std::string_view extension_;  // one of pictureExtension's endings
};

// Writes `data` into a new temporary picture in `folder` whose name carries
// `tag`, and flushes it.
base::Result<StagedPhoto> stagePhotoFile(const std::string& folder, std::string_view tag,
                                         base::ByteView data);

// Opens the temporary picture `name` in the folder `dirFd` and locks it, when
// it was abandoned: a regular file (no link followed, no FIFO waited on)
// that no writer holds. -1 when it is not, or is not there.
base::Result<int> claimAbandonedPicture(int dirFd, const std::string& folder,
                                        const std::string& name);

// Gives its final name to a picture that was staged under `tag` and left
// behind by a process that died before committing it: `proposed` when given
// and free, else a fresh one; none when there is no such picture, or its
// writer still holds it. Its ending comes from its first bytes, read back.
base::Result<std::optional<std::string>> finishStagedPhoto(const std::string& folder,
                                                           std::string_view tag,
                                                           std::string_view deviceName,
                                                           std::string_view proposed = {});

// Writes `data` as a new picture file in `folder` and gives its name. The bytes
// go to a temporary file in the same folder, are flushed, and the file is then
// moved to its final name without replacing anything: an existing file (or a
// link planted under that name) is never overwritten or followed, a clash
// picks a new random part, and a crash never leaves a partial picture under a
// final name. The picture counts as written only once the folder has been
// flushed too; a failed flush is an error, with the picture left in place.
base::Result<std::string> writeNewPhotoFile(const std::string& folder, std::string_view deviceName,
                                            base::ByteView data);

}  // namespace app
