# bash completion for zarn-agent: commands, sub-commands, their options and their values,
# agent names (the directories with a meta.json in the data root of --data-dir,
# $ZARN_AGENT_DATA or /var/lib/zarn-agent).

# Options of each command ("wallet create" for a sub-command); a trailing "=" marks an option
# that takes a value.
declare -gA _zarn_agent_options=(
  [init]="--name= --payout= --label= --role= --ref= --src= --passphrase-file="
  [run]="--name= --ledger= --config-dir= --passphrase-file="
  [status]="--name= --ledger="
  [list]=""
  [logs]="--name="
  [upgrade-now]="--dry-run --passphrase-file= --config-dir= --binary="
  [pay]="--bot= --name= --max= --dry-run --ledger= --passphrase-file="
  [serve-paywall]="--bot= --name= --price= --path= --port= --user= --client-connections= --client-payments= --passphrase-file="
  [erc8004 register]="--name= --rpc= --passphrase-file="
  [wallet create]="--bot= --name= --email= --max= --daily= --payee= --ledger= --passphrase-file="
  [wallet show]="--bot= --name="
  [wallet limit]="--bot= --name= --per-payment= --daily= --allow-domain= --allow-payto="
  [wallet allow]="--bot= --name= --payee="
  [wallet freeze]="--bot= --name= --ledger= --passphrase-file="
  [wallet unfreeze]="--bot= --name= --ledger= --passphrase-file="
  [wallet export]="--bot= --name= --out= --export-passphrase-file= --raw --i-understand-raw-key --passphrase-file="
  [wallet pay]="--bot= --name= --max= --dry-run --ledger= --passphrase-file="
  [wallet record]="--bot= --name= --ledger= --passphrase-file="
  [version]=""
  [help]=""
)
_zarn_agent_commands="init run status list logs upgrade-now wallet pay serve-paywall erc8004 version help"
_zarn_agent_globals="--lang= --data-dir= --help --version"
declare -gA _zarn_agent_subcommands=(
  [wallet]="create show limit allow freeze unfreeze export pay record"
  [erc8004]="register"
)

# The agent names in data root $1, one a line.
_zarn_agent_agents() {
  local meta
  for meta in "$1"/*/meta.json; do
    [[ -f $meta ]] || continue
    meta=${meta%/meta.json}
    printf '%s\n' "${meta##*/}"
  done
}

# Fills COMPREPLY with the values of option $1 that begin with $2; $3 is the data root.
_zarn_agent_values() {
  local opt=$1 cur=$2 root=$3
  case $opt in
    lang) COMPREPLY=($(compgen -W "en zh" -- "$cur")) ;;
    role) COMPREPLY=($(compgen -W "light-node server-node" -- "$cur")) ;;
    name | bot) COMPREPLY=($(compgen -W "$(_zarn_agent_agents "$root")" -- "$cur")) ;;
    data-dir | config-dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      ;;
    passphrase-file | export-passphrase-file | out | binary)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      ;;
    user) COMPREPLY=($(compgen -u -- "$cur")) ;;
    *) COMPREPLY=() ;;
  esac
}

_zarn_agent() {
  local IFS=$' \t\n'
  # The words up to the cursor, split at white space only: "--name=x" stays one word.
  local line=${COMP_LINE:0:COMP_POINT}
  local -a words
  read -ra words <<<"$line"
  local cur=""
  if [[ $line != *[[:space:]] && ${#words[@]} -gt 0 ]]; then
    cur=${words[${#words[@]} - 1]}
    unset 'words[${#words[@]}-1]'
  fi

  local root=${ZARN_AGENT_DATA:-/var/lib/zarn-agent}
  local command="" sub="" key="" want="" ended=""
  local opts=$_zarn_agent_globals
  local i word name
  for ((i = 1; i < ${#words[@]}; i++)); do
    word=${words[i]}
    if [[ -n $want ]]; then
      [[ $want == data-dir ]] && root=$word
      want=""
      continue
    fi
    if [[ -z $ended && $word == -?* ]]; then
      [[ $word == -- ]] && ended=1 && continue
      name=${word#-}
      name=${name#-}
      if [[ $name == *=* ]]; then
        [[ ${name%%=*} == data-dir && -z $command ]] && root=${name#*=}
      elif [[ " $opts " == *" --$name= "* ]]; then
        want=$name
      fi
      continue
    fi
    if [[ -z $command ]]; then
      command=$word
      if [[ -n ${_zarn_agent_subcommands[$command]+set} ]]; then
        opts=""
        continue
      fi
      key=$command
      opts=${_zarn_agent_options[$key]-}
      ended=""
    elif [[ -z $key && -n ${_zarn_agent_subcommands[$command]+set} ]]; then
      sub=$word
      [[ $sub == kill ]] && sub=freeze
      [[ $sub == unkill ]] && sub=unfreeze
      key="$command $sub"
      opts=${_zarn_agent_options[$key]-}
      ended=""
    fi
    # Anything else is an operand (the URL of pay): completion goes on with the options.
  done
  root=${root/#\~/$HOME}

  # The value of the option before the cursor.
  if [[ -n $want ]]; then
    _zarn_agent_values "$want" "$cur" "$root"
    return 0
  fi
  if [[ $cur == -*=* ]]; then
    name=${cur#-}
    name=${name#-}
    # bash hands over only what follows "=" as the word to replace, when "=" breaks words.
    local value=${cur#*=}
    _zarn_agent_values "${name%%=*}" "$value" "$root"
    if [[ $COMP_WORDBREAKS != *=* ]]; then
      local j
      for j in "${!COMPREPLY[@]}"; do COMPREPLY[j]="${cur%%=*}=${COMPREPLY[j]}"; done
    fi
    return 0
  fi

  if [[ $cur == -* && -z $ended ]]; then
    local o list=""
    for o in $opts; do list+=" ${o%=}"; done
    COMPREPLY=($(compgen -W "$list" -- "$cur"))
    return 0
  fi
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$_zarn_agent_commands" -- "$cur"))
  elif [[ -z $key && -n ${_zarn_agent_subcommands[$command]+set} ]]; then
    COMPREPLY=($(compgen -W "${_zarn_agent_subcommands[$command]}" -- "$cur"))
  else
    COMPREPLY=()
  fi
  return 0
}

complete -F _zarn_agent zarn-agent
