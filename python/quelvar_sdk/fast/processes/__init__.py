"""Process runner: scripts and commands as child processes with live output."""
