"""The quelvar SDK: adapt language and vision-language models to chat data with low-rank adapters."""
