// SPDX-License-Identifier: MIT
// A small identity registry with the interface the agent uses: ERC-721-like ownership, an agent
// URI per id, metadata entries, ids counted from 1.
pragma solidity 0.8.28;

contract IdentityRegistry {
    struct MetadataEntry {
        string metadataKey;
        bytes metadataValue;
    }

    event Registered(uint256 indexed agentId, string agentURI, address indexed owner);
    event Transfer(address indexed from, address indexed to, uint256 indexed tokenId);

    uint256 private nextId = 1;
    mapping(uint256 => address) private owners;
    mapping(uint256 => string) private uris;
    mapping(uint256 => mapping(string => bytes)) private metadata;

    function register(string calldata agentURI, MetadataEntry[] calldata entries)
        external
        returns (uint256 agentId)
    {
        agentId = nextId++;
        owners[agentId] = msg.sender;
        uris[agentId] = agentURI;
        for (uint256 i = 0; i < entries.length; i++) {
            metadata[agentId][entries[i].metadataKey] = entries[i].metadataValue;
        }
        emit Transfer(address(0), msg.sender, agentId);
        emit Registered(agentId, agentURI, msg.sender);
    }

    function ownerOf(uint256 tokenId) external view returns (address) {
        address owner = owners[tokenId];
        require(owner != address(0), "no such token");
        return owner;
    }

    function tokenURI(uint256 tokenId) external view returns (string memory) {
        require(owners[tokenId] != address(0), "no such token");
        return uris[tokenId];
    }

    function getMetadata(uint256 agentId, string calldata metadataKey)
        external
        view
        returns (bytes memory)
    {
        return metadata[agentId][metadataKey];
    }

    function transferFrom(address from, address to, uint256 tokenId) external {
        require(owners[tokenId] == from && from == msg.sender, "not the owner");
        owners[tokenId] = to;
        emit Transfer(from, to, tokenId);
    }
}
