// The header's account of the relay connection: which relay, whether the
// computer is connected, and when it is not, why and when it tries again.
// The back end gives the seconds to the next attempt once; the header counts
// them down itself.

// "relay.example:8443" from "wss://relay.example:8443/ws"; the address as
// typed when it does not read as a URL.
export function relayHost(address) {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}

// The header's text for a state and the seconds still to wait.
export function relayStateText(state, secondsLeft) {
  const host = relayHost(state.relayAddress);
  if (state.connected) return "Connected to " + host;
  if (!state.error) return "Connecting to " + host + "…";
  const retry = secondsLeft > 0 ? "retrying in " + secondsLeft + " s" : "retrying…";
  return "Can't reach " + host + ": " + state.error + " · " + retry;
}

export class RelayStateView {
  // dot, text: the header's elements; settingsLink: shown while not
  // connected, for the relay address may be what is wrong.
  constructor({ dot, text, settingsLink }) {
    this.dot = dot;
    this.text = text;
    this.settingsLink = settingsLink;
    this.timer = null;
    this.state = null;
    this.retryAt = 0;
  }

  show(state) {
    this.state = state;
    this.retryAt = Date.now() + state.retryInSeconds * 1000;
    this.dot.classList.toggle("online", state.connected);
    this.dot.classList.toggle("offline", !state.connected);
    this.settingsLink.classList.toggle("hidden", state.connected);
    this.render();
    clearInterval(this.timer);
    this.timer = state.retryInSeconds > 0 ? setInterval(() => this.render(), 1000) : null;
  }

  render() {
    const left = Math.max(0, Math.ceil((this.retryAt - Date.now()) / 1000));
    if (left === 0 && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
    this.text.textContent = relayStateText(this.state, left);
    this.text.title = this.state.relayAddress;
  }
}
