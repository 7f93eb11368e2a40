#include "app/app.hpp"
#include "app/executors.hpp"
#include "internal/wire/relay_messages.hpp"

namespace app {
namespace {

// Longer nonces are no phone's: the relay passes on none above this either.
constexpr std::size_t kNonceLengthMax = 256;

}  // namespace

void App::answerStatusQuestion(base::ByteView text) {
  executors->onPipeline.assertRunning();
  auto question = wire::readRelayMessage(base::asText(text));
  if (!question || question->Kind != wire::RelayMessageKind::kPhotoStatus) return;
  const std::string& nonce = question->Nonce;
  if (nonce.empty() || nonce.size() > kNonceLengthMax) return;
  auto s = st.load();
  if (!s) return;
  // Only the history answers: a photo that waits for review has no final
  // status there, and one on its way to the history is acknowledged when it
  // gets there, which the relay routes to whoever asked last.
  if (auto status = s->FinalStatusOfNonce(nonce)) ackPhoto(nonce, *status);
}

}  // namespace app
