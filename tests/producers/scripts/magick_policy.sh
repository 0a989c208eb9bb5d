#!/bin/bash
# Writes a private ImageMagick policy that allows its PostScript and PDF coders
# (Debian's system policy forbids them) under DIR, for XDG_CONFIG_HOME=DIR.
#   magick_policy.sh DIR
set -eu
for folder in ImageMagick-6 ImageMagick; do
    mkdir -p "$1/$folder"
    cat > "$1/$folder/policy.xml" <<'POLICY'
<policymap>
  <policy domain="coder" rights="read|write" pattern="{PS,PS2,PS3,EPS,EPS2,EPS3,EPSI,EPSF,EPT,EPT2,EPT3,PDF}" />
</policymap>
POLICY
done
