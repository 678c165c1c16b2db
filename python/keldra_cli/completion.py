"""`keldra completion bash|zsh`: a completion script made from the parser,
so it offers every option and choice the command has, and no other."""

from __future__ import annotations

import argparse
import shlex

TEMPLATE = """# keldra's completion for {shell}: eval "$(keldra completion {shell})"
{prelude}_keldra() {{
    local cur prev
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev="${{COMP_WORDS[COMP_CWORD-1]}}"
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W {commands} -- "$cur"))
        return
    fi
    case "${{COMP_WORDS[1]}}" in
{commands_cases}
    esac
}}
complete -o default -F _keldra keldra
"""


def script(parser: argparse.ArgumentParser, shell: str) -> str:
    """The completion script of `parser`'s subcommands for `shell`."""
    cases = []
    for name, command in parser.commands.items():
        options = [o for action in command._actions for o in action.option_strings]
        choices = []
        for action in command._actions:
            if action.option_strings and action.choices:
                words = shlex.quote(" ".join(map(str, action.choices)))
                choices.append(f"            {'|'.join(action.option_strings)}) "
                               f"COMPREPLY=($(compgen -W {words} -- \"$cur\")); return;;")
        choices = "\n".join(choices)
        cases.append(f"""        {name})
            case "$prev" in
{choices}
            esac
            if [[ "$cur" == -* ]]; then
                COMPREPLY=($(compgen -W {shlex.quote(" ".join(options))} -- "$cur"))
            fi;;""")
    prelude = "autoload -U +X bashcompinit && bashcompinit\n" if shell == "zsh" else ""
    return TEMPLATE.format(shell=shell, prelude=prelude,
                           commands=shlex.quote(" ".join(parser.commands)),
                           commands_cases="\n".join(cases))
