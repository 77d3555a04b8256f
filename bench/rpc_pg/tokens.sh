# Sourced by run.sh when BENCH_TOKEN names token kinds ("rs256", "hs256", or
# both comma-separated): the same routine call through the plain gateway and
# through one gateway per kind that verifies a bearer token on every request,
# all on the same database, for BENCH_ROUNDS rounds (default 3) in which the
# gateways take turns, so that the machine's noise falls on all of them.
# Prints every run's rate and the CPU each call cost the gateway and
# PostgreSQL (sampled mid-run, see cpu_sample.sh), then per gateway the
# medians and the spread of the rates ((max - min) / median), and each token
# gateway's median rate over the plain one's.

b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }

# A token of kind $1 in $token, signed with a key made here, and the "jwt"
# member of a gateway that verifies it in $jwt_member.
mint_token() {
  local header payload input secret
  header=$(printf '{"alg":"%s","typ":"JWT"}' "${1^^}" | b64url)
  payload=$(printf '{"sub":"bench","role":"clerk","exp":%d}' $(($(date +%s) + 86400)) | b64url)
  input="$header.$payload"
  case "$1" in
    rs256)
      openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rs256.key" 2>/dev/null
      openssl pkey -in "$work/rs256.key" -pubout -out "$work/rs256.pub"
      token="$input.$(printf '%s' "$input" | openssl dgst -sha256 -sign "$work/rs256.key" -binary | b64url)"
      jwt_member=", \"jwt\": {\"keyFile\": \"$work/rs256.pub\"}"
      ;;
    hs256)
      secret=$(openssl rand -hex 32)
      token="$input.$(printf '%s' "$input" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)"
      jwt_member=", \"jwt\": {\"secret\": \"$secret\"}"
      ;;
    *)
      echo "BENCH_TOKEN: unknown kind $1 (rs256, hs256)" >&2
      exit 2
      ;;
  esac
}

token_runs() {
  local rounds=${BENCH_ROUNDS:-3} kinds k i r out rps path="/pelk/bench/rpc/echo?x=1"
  local names=(plain) urls=("$PELK_URL") headers=("") pids=("$pelk_pid")
  IFS=, read -ra kinds <<<"$BENCH_TOKEN"
  for k in "${kinds[@]}"; do
    mint_token "$k"
    start_pelk "$k" "$jwt_member"
    names+=("$k")
    urls+=("$started_url")
    pids+=("$started_pid")
    headers+=("Authorization: Bearer $token")
    # The token must pass and its absence must not, or the run measures nothing.
    curl -fsS -H "Authorization: Bearer $token" "$started_url$path" >/dev/null
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$started_url$path")" = 401 ] ||
      { echo "the $k gateway lets a call without a token in" >&2; exit 1; }
  done
  echo "== wrk: 32 connections, ${seconds}s per run, $rounds rounds, GET $path"
  : >"$work/rates"
  for r in $(seq "$rounds"); do
    for i in "${!names[@]}"; do
      local args=(-t2 -c32 -d"${seconds}s")
      [ -n "${headers[$i]}" ] && args+=(-H "${headers[$i]}")
      gateway_pid=${pids[$i]}
      groups=('echo $gateway_pid' 'pg_pids')
      sampled_run groups[@] wrk "${args[@]}" "${urls[$i]}$path"
      out=$(cat "$work/load.out")
      if grep -q 'Non-2xx' <<<"$out"; then
        echo "$out" >&2
        echo "the ${names[$i]} gateway refused calls" >&2
        exit 1
      fi
      rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
      cpu_gw=$(per_call "${ticks[0]}" "$rps")
      cpu_pg=$(per_call "${ticks[1]}" "$rps")
      echo "round $r  ${names[$i]}: $rps requests/s, CPU per call: pelk $cpu_gw us, PostgreSQL $cpu_pg us"
      echo "${names[$i]} $rps $cpu_gw $cpu_pg" >>"$work/rates"
    done
  done
  echo
  python3 - "$work/rates" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, *figures = line.split()
    runs.setdefault(name, []).append([float(f) for f in figures])
base = statistics.median(r[0] for r in runs["plain"])
for name, values in runs.items():
    rates = [v[0] for v in values]
    m = statistics.median(rates)
    spread = (max(rates) - min(rates)) / m * 100
    gw = statistics.median(v[1] for v in values)
    pg = statistics.median(v[2] for v in values)
    ratio = "" if name == "plain" else f"  ratio to plain: {m / base:.3f} (target >= 0.95)"
    print(f"{name:6} median {m:8.1f} requests/s  spread {spread:4.1f} %  CPU per call: pelk {gw:.1f} us, "
          f"PostgreSQL {pg:.1f} us{ratio}")
PY
}
