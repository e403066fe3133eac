# Deployment settings: the update endpoint and the update public key.
# (Validated here; filled in by the configuration layer.)
set(TALLYVOX_DEFAULT_UPDATE_ENDPOINT "https://releases.tallyvox.invalid/tallyvox-releases/updates/latest.json")
set(TALLYVOX_UPDATE_ENDPOINT "${TALLYVOX_DEFAULT_UPDATE_ENDPOINT}" CACHE STRING "The one update endpoint URL")
set(TALLYVOX_UPDATE_PUBKEY "" CACHE STRING "The update public key: base64 of a minisign public-key text")
option(TALLYVOX_ALLOW_DEV_KEY "Allow the development key with a non-default endpoint (test builds only)" OFF)
